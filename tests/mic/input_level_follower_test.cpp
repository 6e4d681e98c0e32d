// How the system input level follows the processing engine's recommendation.
#include "mic/input_level_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = InputLevelFollower::Clock;

const auto T0 = Clock::time_point{} + 1000s;

TEST(InputLevelFollower, StartsAtTheSystemVolume) {
  struct Case {
    InputLevel level;
    std::optional<int> start;
  };
  const std::vector<Case> cases = {
      {{0.5f, false}, 128},         // 127.5 rounded up
      {{0.4f, std::nullopt}, 102},  // mute unknown counts as not muted
      {{1.5f, false}, 383},         // an amplified source keeps its real level
      {{-0.1f, false}, -26},        // as read; the engine starts at 0
      {{0.5f, true}, std::nullopt},  // muted: the level is left alone
      {{std::nullopt, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto follower = InputLevelFollower::start(c.level, T0);
    ASSERT_EQ(follower.has_value(), c.start.has_value());
    if (follower) {
      EXPECT_EQ(follower->level(), *c.start);
      EXPECT_EQ(follower->engine_level(), std::clamp(*c.start, 0, 255));
    }
  }
  EXPECT_FALSE(InputLevelFollower::start({std::numeric_limits<float>::quiet_NaN(), false}, T0));
  EXPECT_FALSE(InputLevelFollower::start({std::numeric_limits<float>::infinity(), false}, T0));
}

TEST(InputLevelFollower, FollowsTheRecommendationAtMostEveryInterval) {
  auto follower = *InputLevelFollower::start({0.5f, false}, T0);
  EXPECT_EQ(follower.next_change(140, T0 + 499ms, 500ms), std::nullopt);  // too soon
  EXPECT_EQ(follower.next_change(141, T0 + 500ms, 500ms), 141);           // the latest one
  EXPECT_EQ(follower.next_change(141, T0 + 700ms, 500ms), std::nullopt);  // unchanged
  EXPECT_EQ(follower.next_change(150, T0 + 999ms, 500ms), std::nullopt);
  EXPECT_EQ(follower.next_change(std::nullopt, T0 + 1s, 500ms), std::nullopt);
  EXPECT_EQ(follower.next_change(150, T0 + 1s, 500ms), 150);
  EXPECT_EQ(follower.level(), 150);
}

TEST(InputLevelFollower, BringsAnAmplifiedSourceDownToFullScale) {
  auto follower = *InputLevelFollower::start({1.5f, false}, T0);
  EXPECT_EQ(follower.next_change(255, T0 + 499ms, 500ms), std::nullopt);
  EXPECT_EQ(follower.next_change(255, T0 + 500ms, 500ms), 255);  // sets the source to 100 %
  EXPECT_EQ(follower.next_change(255, T0 + 2s, 500ms), std::nullopt);
}

}  // namespace
}  // namespace qb
