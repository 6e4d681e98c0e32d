// The pactl road against a real PulseAudio server (run inside the session harness with --pulse).
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "mic/micvol.h"
#include "tests/support/tool_path.h"

namespace qb {
namespace {

using test::ToolPath;

// Sets the mute with pactl directly, so the code under test only has to read it. A failed
// assertion leaves this helper but not the calling test.
void set_mute(bool muted) {
  ProgramResult result =
      run_program({.argv = {"pactl", "set-source-mute", "@DEFAULT_SOURCE@", muted ? "1" : "0"}});
  ASSERT_TRUE(result.succeeded()) << result.err;
}

float read_volume() {
  std::optional<float> volume = read_input_level().volume;
  EXPECT_TRUE(volume);
  // A failed reading becomes -1, a level no test expects, so the caller's comparison fails as
  // well.
  return volume.value_or(-1.0f);
}

class PulseInputLevel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the session harness with --pulse";
    tools.link("pactl", "/usr/bin/pactl");
  }
  ToolPath tools;  // pactl only: no wpctl
};

TEST_F(PulseInputLevel, SetsAndReadsBackTheLevel) {
  testing::internal::CaptureStderr();
  // The thread form takes a level from 0 to 255: 102 / 255 = 0.4.
  input_level_thread(102);  // 0.4
  EXPECT_FLOAT_EQ(read_volume(), 0.4f);
  set_input_level(0.125f);  // 13 %
  EXPECT_FLOAT_EQ(read_volume(), 0.13f);
  set_input_level(1.7f);
  EXPECT_FLOAT_EQ(read_volume(), 1.0f);
  // Negative zero must arrive as a plain zero, without a sign that pactl would take for a relative
  // change.
  set_input_level(-0.0f);
  EXPECT_FLOAT_EQ(read_volume(), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PulseInputLevel, ReadsTheMute) {
  set_mute(true);
  EXPECT_EQ(read_input_level().muted, true);
  set_mute(false);
  EXPECT_EQ(read_input_level().muted, false);
}

// A wpctl that exists but fails must lead to the same readings as no wpctl at all, for setting and
// for reading.
TEST_F(PulseInputLevel, UsesPactlWhenWpctlFindsNoPipeWire) {
  tools.add_fake("wpctl");
  ::setenv("QB_FAKE_WPCTL_FAIL", "status get-volume set-volume", 1);
  set_mute(true);
  set_input_level(0.6f);
  InputLevel level = read_input_level();
  EXPECT_EQ(level.volume, 0.6f);
  EXPECT_EQ(level.muted, true);
  ::unsetenv("QB_FAKE_WPCTL_FAIL");
}

}  // namespace
}  // namespace qb
