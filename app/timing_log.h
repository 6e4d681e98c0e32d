#pragma once
// Timing lines of a dictation, measured from the last stop press, for diagnostics.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace qb {

// The instant of the last stop press; none until the first stop, never cleared.
extern Guarded<std::optional<std::chrono::steady_clock::time_point>> STOP_PRESS_INSTANT;
void record_stop_press(std::chrono::steady_clock::time_point instant);

// Writes "[timing] {ms:>5} ms  {label}" when QUORBELL_TIMING is set and a stop press was recorded.
void timing_log(std::string_view label);
// The line timing_log writes, without its line break.
std::string timing_line(long long elapsed_ms, std::string_view label);

}  // namespace qb
