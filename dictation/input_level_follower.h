#pragma once
// Lets the system input level follow the audio-processing engine's recommendation while
// the microphone records on the default input, at most one change per interval.
#include <chrono>
#include <cstdint>
#include <optional>

#include "mic/micvol.h"

namespace qb {

// A volume (1.0 is 100 %) on the engine's 0..255 scale: rounded, halves away from zero,
// and kept within 0..255.
int input_level_of_volume(float volume);

class InputLevelFollower {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows the level when it gives a volume and the source is not reported muted; the
  // level the engine starts at is `level()`.
  static std::optional<InputLevelFollower> start(const InputLevel& level, Clock::time_point now);

  // The level last set, or read at the start.
  int level() const { return level_; }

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
