/*
 * Converts volumes to the engine's scale and hands out a recommended level at most once per
 * interval.
 */
#include "dictation/input_level_follower.h"

#include <cmath>

namespace qb {

int input_level_of_volume(float volume) {
  // 0.5 gives 127.5, which rounds to 128.
  const float level = std::round(volume * 255.0f);
  if (!(level > 0.0f)) return 0;  // also NaN
  if (level >= 255.0f) return 255;
  return static_cast<int>(level);
}

std::optional<InputLevelFollower> InputLevelFollower::start(const InputLevel& level, Clock::time_point now) {
  if (!level.volume || level.muted.value_or(false)) return std::nullopt;
  return InputLevelFollower(input_level_of_volume(*level.volume), now);
}

std::optional<int> InputLevelFollower::next_change(std::optional<uint8_t> recommended, Clock::time_point now,
                                                   Clock::duration interval) {
  // changed_at_ begins at the start time, so the first change waits a full interval too.
  if (!recommended || *recommended == level_ || now - changed_at_ < interval) return std::nullopt;
  level_ = *recommended;
  changed_at_ = now;
  return level_;
}

}  // namespace qb
