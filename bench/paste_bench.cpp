// Our own overhead in a clipboard paste on X11: the time from paste_text being called to
// its return right after the last key event, minus the fixed waits (30 ms before the keys,
// 20 ms before the Space, 12 ms between the events of each input-simulation layer).
// Needs an X display with a window that has the focus and xclip; run it through
// bench/run_paste_bench inside tests/harness/session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "insertion/paste.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  using Clock = std::chrono::steady_clock;
  qb::PasteEnvironment env = qb::process_paste_environment();
  // Events: Control press, v press, v release, Control release; then the Space click.
  const double fixed_ms = std::chrono::duration<double, std::milli>(
                              env.timings.before_keys + env.timings.before_space +
                              env.timings.x11_key_gap * ((4 - 1) + (2 - 1)))
                              .count();
  std::vector<double> overhead;
  // Time of each step, to see where the overhead goes.
  Clock::time_point start;
  std::vector<std::pair<std::string, std::vector<double>>> steps;
  env.timing_log = [&](std::string_view label) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto step = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == label; });
    if (step == steps.end()) step = steps.insert(steps.end(), {std::string(label), {}});
    step->second.push_back(ms);
  };
  for (int round = 0; round < rounds; ++round) {
    // A short text owned by another program, as after a usual copy.
    if (std::system("printf 'copied text' | xclip -selection clipboard -i >/dev/null; "
                    "until [ \"$(xclip -selection clipboard -o 2>/dev/null)\" = 'copied text' ]; "
                    "do sleep 0.01; done") != 0) {
      return 1;
    }
    start = Clock::now();
    qb::PasteOutcome pasted = qb::paste_text_in(env, "short words ", "ctrl_v", false);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!pasted) {
      std::fprintf(stderr, "paste failed: %s\n", pasted.error().error.c_str());
      return 1;
    }
    overhead.push_back(ms - fixed_ms);
  }
  std::sort(overhead.begin(), overhead.end());
  std::printf("paste_text overhead over %d rounds (ms, fixed waits of %.0f ms removed): "
              "min %.2f  median %.2f  p90 %.2f  max %.2f\n",
              rounds, fixed_ms, overhead.front(), overhead[overhead.size() / 2],
              overhead[overhead.size() * 9 / 10], overhead.back());
  for (auto& [label, times] : steps) {
    std::sort(times.begin(), times.end());
    std::printf("  median time to \"%s\": %.2f ms\n", label.c_str(), times[times.size() / 2]);
  }
  return overhead[overhead.size() / 2] < 5.0 ? 0 : 2;
}
