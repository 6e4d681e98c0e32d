#pragma once
// ydotool, the external key-pressing program of Wayland sessions.
#include <optional>
#include <string>
#include <vector>

namespace qb {

struct YdotoolRun {
  std::optional<std::string> start_error;  // set when the program could not be started
  bool succeeded = false;                  // exit status 0
  std::string error_output;                // standard error, trimmed (lossy UTF-8)
};

// Runs "ydotool" with `words`, standard input empty, with a time limit.
YdotoolRun run_ydotool(const std::vector<std::string>& words);

}  // namespace qb
