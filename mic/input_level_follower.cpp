/*
 * Remembers the last level and when it changed, and turns engine recommendations into spaced
 * changes. The caller applies each level that next_change returns.
 */
#include "mic/input_level_follower.h"

#include <algorithm>
#include <cmath>

namespace qb {
namespace {

constexpr int LEVEL_MAX = 255;
// Far beyond any real source, and within what an int holds.
constexpr float LEVEL_READ_LIMIT = 1.0e6f;

}  // namespace

int input_level_of_volume(float volume) {
  // Clamped before the cast, since converting a float outside int's range is undefined; 0.5 gives
  // 128.
  return static_cast<int>(std::clamp(std::round(volume * 255.0f), -LEVEL_READ_LIMIT, LEVEL_READ_LIMIT));
}

std::optional<InputLevelFollower> InputLevelFollower::start(const InputLevel& level, Clock::time_point now) {
  // An unreported mute state counts as not muted.
  if (!level.volume || !std::isfinite(*level.volume) || level.muted.value_or(false)) return std::nullopt;
  return InputLevelFollower(input_level_of_volume(*level.volume), now);
}

uint8_t InputLevelFollower::engine_level() const {
  return static_cast<uint8_t>(std::clamp(level_, 0, LEVEL_MAX));
}

std::optional<int> InputLevelFollower::next_change(std::optional<uint8_t> recommended, Clock::time_point now,
                                                   Clock::duration interval) {
  // The start counts as a change, so the first one also waits a full interval.
  if (!recommended || *recommended == level_ || now - changed_at_ < interval) return std::nullopt;
  level_ = *recommended;
  changed_at_ = now;
  return level_;
}

}  // namespace qb
