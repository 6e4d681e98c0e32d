#pragma once
// How a start that cannot go on ends, in the full program and in its launcher alike.
#include <cstdio>
#include <string_view>

namespace qb {

// The opening of the message of a start that failed.
inline constexpr std::string_view START_FAILED = "Quorbell failed to start: ";

// Writes `message` and a line break to standard error; the exit code of a failed start.
inline int fail_start(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace qb
