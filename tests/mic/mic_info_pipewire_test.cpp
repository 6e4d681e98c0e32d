// The microphone status and the input level through wpctl, against PipeWire with
// WirePlumber (run inside the session harness with --pipewire).
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json_text.h"
#include "base/process.h"
#include "mic/mic_info.h"
#include "tests/support/tool_path.h"

namespace qb {
namespace {

using test::ToolPath;

// A failed ASSERT leaves only this helper, so the calling test goes on with its next line. The
// program's error text is shown with the failure.
void wpctl(const std::vector<std::string>& args) {
  ProgramRun run{.argv = {"wpctl"}};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  ProgramResult result = run_program(run);
  ASSERT_TRUE(result.succeeded()) << result.err;
}

class MicInfoOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running.
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the session harness with --pipewire";
    tools.link("wpctl", "/usr/bin/wpctl");
    tools.link("pactl", "/usr/bin/pactl");
    // The silent microphone is state outside the fixture, so each test starts by clearing it.
    set_silent_mic(std::nullopt);
    // With no choice the default microphone is shown. Its label depends on the session, so the
    // expected JSON is built around it.
    label = shown_microphone(list_microphones(), std::nullopt).value_or(MicListItem{}).label;
    ASSERT_FALSE(label.empty());
  }
  ToolPath tools;
  std::string label;
};

TEST_F(MicInfoOnPipeWire, ShowsTheLevelAndMuteThatWpctlReads) {
  wpctl({"set-volume", "@DEFAULT_AUDIO_SOURCE@", "0.40"});
  wpctl({"set-mute", "@DEFAULT_AUDIO_SOURCE@", "1"});
  set_silent_mic("USB Mic");
  // The problem names the microphone set as silent, while `name` stays the default's label.
  EXPECT_EQ(mic_info_task().dump(),
            R"({"found":true,"muted":true,"name":)" + json_quote(label) +
                R"(,"problem":{"kind":"Silent","text":"No sound came from USB Mic. Turn it on in your sound settings.","title":"Your microphone is muted"},"volume":40.0})");

  // Reading does not cap the level: 1.5 is shown as 150.0.
  wpctl({"set-volume", "@DEFAULT_AUDIO_SOURCE@", "1.5"});
  wpctl({"set-mute", "@DEFAULT_AUDIO_SOURCE@", "0"});
  set_silent_mic(std::nullopt);
  EXPECT_EQ(mic_info_task().dump(),
            R"({"found":true,"muted":false,"name":)" + json_quote(label) + R"(,"problem":null,"volume":150.0})");
}

TEST_F(MicInfoOnPipeWire, SetsTheLevelThroughWpctl) {
  testing::internal::CaptureStderr();
  input_level_thread(128);  // 0.50
  // 0.5 and 1.0 have exact float values, so plain equality works.
  EXPECT_EQ(read_input_level().volume, 0.5f);
  input_level_thread(383);  // a level above the scale is set as 100 %
  EXPECT_EQ(read_input_level().volume, 1.0f);
  // Neither call may have written to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qb
