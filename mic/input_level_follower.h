#pragma once
// Lets the system input level follow the audio-processing engine's recommendation while
// the default input records, at most one change per interval. The level kept as last
// applied is the real one, so a source amplified above 100 % (more than 255) is brought
// down by the first change; every level set is within 0..255.
#include <chrono>
#include <cstdint>
#include <optional>

#include "mic/micvol.h"

namespace qb {

// A finite volume (1.0 is 100 %) on the engine's 0..255 scale: rounded, halves away from
// zero, not limited to 255 (1.5 gives 383).
int input_level_of_volume(float volume);

class InputLevelFollower {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows the level when it gives a finite volume and the source is not reported muted.
  static std::optional<InputLevelFollower> start(const InputLevel& level, Clock::time_point now);

  // The level last set, or read at the start (may lie outside 0..255).
  int level() const { return level_; }

  // The level the engine starts from: level() within 0..255.
  uint8_t engine_level() const;

  // The level to set now: the recommendation, when it differs from the level last set
  // and the last change is at least `interval` old.
  std::optional<int> next_change(std::optional<uint8_t> recommended, Clock::time_point now,
                                 Clock::duration interval);

 private:
  InputLevelFollower(int level, Clock::time_point now) : level_(level), changed_at_(now) {}

  int level_;
  Clock::time_point changed_at_;
};

}  // namespace qb
