/*
 * Measures dictation steps against the last recorded stop press, which each new press replaces,
 * and logs them as aligned lines.
 */
#include "app/timing_log.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace qb {

Guarded<std::optional<std::chrono::steady_clock::time_point>> STOP_PRESS_INSTANT;

void record_stop_press(std::chrono::steady_clock::time_point instant) { STOP_PRESS_INSTANT.set(instant); }

std::string timing_line(long long elapsed_ms, std::string_view label) {
  char number[32];
  // Pads to five places, so 42 gets three leading spaces; longer numbers are not cut, and 32 bytes
  // hold any 64-bit value with its sign.
  std::snprintf(number, sizeof number, "%5lld", elapsed_ms);
  std::string line = "[timing] ";
  line.append(number).append(" ms  ").append(label);
  return line;
}

void timing_log(std::string_view label) {
  if (!std::getenv("QUORBELL_TIMING")) return;
  STOP_PRESS_INSTANT.with([&](const auto& instant) {
    if (!instant) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *instant);
    log_line(timing_line(elapsed.count(), label));
  });
}

}  // namespace qb
