#pragma once
// ydotool, the external key-pressing program of Wayland sessions, run with the key-code
// syntax of its 1.x releases ("key 29:1 47:1 47:0 29:0").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct YdotoolRun {
  std::optional<std::string> start_error;  // set when the program could not be started
  bool succeeded = false;                  // exit status 0
  std::string error_output;                // standard error, trimmed; or why it was stopped
};

// Past this ydotool is stopped and the run counts as failed.
inline constexpr std::chrono::seconds kYdotoolTimeout{10};

// Runs "ydotool" (found through PATH) with `words`, standard input empty, output captured.
YdotoolRun run_ydotool(const std::vector<std::string>& words);

}  // namespace qb
