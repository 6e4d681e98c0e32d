/*
 * Drives one microphone search and writes its device list and outcome as JSON lines. mic_find_test
 * supplies the process environment and standard output, while run_mic_find_test takes both from
 * its caller and so works with other devices or another file.
 */
#include "mic/finder_test_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "base/json_text.h"

namespace qb {
namespace {

using Clock = FinderEnvironment::Clock;

// Longer than any run, and short enough to compare with the clock's nanoseconds.
constexpr uint64_t LONGEST_RUN_SECONDS = 100ull * 365 * 24 * 3600;

void write_line(std::FILE* out, const Json& line) {
  std::fputs((json_compact(line) + "\n").c_str(), out);
  // Flushed so that a reader sees the device list before the search starts, even through a pipe.
  std::fflush(out);
}

}  // namespace

uint64_t mic_find_test_seconds(const std::optional<std::string>& argument) {
  if (!argument) return FIND_TEST_DEFAULT_SECONDS;
  std::string_view digits = *argument;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A lone "+", "++5", "-3" and "5s" all end here and give the default.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return FIND_TEST_DEFAULT_SECONDS;
  }
  uint64_t seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A number too large for 64 bits falls back to the default instead of being capped.
  if (error != std::errc() || end != digits.data() + digits.size()) return FIND_TEST_DEFAULT_SECONDS;
  return seconds;
}

void run_mic_find_test(const FinderEnvironment& env, uint64_t seconds, std::FILE* out) {
  // Taken before the listing, so the reported time includes it.
  const Clock::time_point began = env.now();
  const std::vector<MicListItem> devices = env.list_devices();
  const std::optional<std::string> current = starting_microphone(devices, std::nullopt, std::nullopt);
  write_line(out, {{"current", current.value_or("")}, {"mics", serialize_mic_list(devices)}});

  // The cap is about 3.15e18 ns, below the 9.22e18 that signed 64-bit nanoseconds can hold, so
  // adding the limit to the clock has room.
  const auto limit = std::chrono::seconds(std::min(seconds, LONGEST_RUN_SECONDS));
  const SearchOutcome outcome = search_microphones(
      env, devices, current, limit, [] { return true; }, [](const Wave&) {});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now() - began).count();
  write_line(out, {{"id", outcome.id},
                   {"ms", static_cast<uint64_t>(std::max<int64_t>(ms, 0))},
                   {"status", status_word(outcome.status)},
                   {"waves", outcome.waves}});
}

int mic_find_test(uint64_t seconds) {
  run_mic_find_test(process_finder_environment(), seconds, stdout);
  return 0;
}

}  // namespace qb
