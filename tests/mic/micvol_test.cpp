/*
 * Checks how the microphone level is read and set through wpctl or pactl, without touching a real
 * sound server. The parsers are fed sample outputs directly. The tool tests put fakes and stubs on
 * a private tool path, run a change or a reading, and compare the logged command lines, so both
 * the choice of tool and the exact arguments are fixed. Environment variables steer the wpctl
 * fake, which makes their removal after each test part of the contract. The last tests cover
 * command output as text and the wording shown for a muted or silent microphone.
 */
#include "mic/micvol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/tool_path.h"

namespace qb {
namespace {

using Calls = std::vector<std::string>;
using test::ToolPath;

// The whole of standard error after a failed change, compared exactly, so a second line or a
// changed word fails.
constexpr char kFailureLine[] = "[quorbell] input level: Could not change the microphone level.\n";

// Volume and mute are read independently: "0.40x [MUTED]" gives no volume but still counts as
// muted.
TEST(ParseWpctlVolume, ReadsTheSecondWordAndTheMutedMark) {
  struct Case {
    const char* output;
    std::optional<float> volume;
    bool muted;
  } cases[] = {
      {"Volume: 0.40 [MUTED]\n", 0.4f, true},
      {"Volume: 1.50\n", 1.5f, false},
      {"Volume:\u00a0 0.40\n", 0.4f, false},  // any Unicode white space separates words
      {"Volume: 0.40x [MUTED]\n", std::nullopt, true},
      {"Volume:\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    InputLevel level = parse_wpctl_volume(c.output);
    EXPECT_EQ(level.volume, c.volume) << c.output;
    EXPECT_EQ(level.muted, c.muted) << c.output;
  }
}

// The percentage decides, not the raw number before it: "26214 /  40%" gives 0.4. Values above
// 100% are kept, a missing percent sign is accepted, and an empty or non-numeric field gives no
// volume.
TEST(ParsePactlVolume, ReadsThePercentageOfTheFirstChannel) {
  struct Case {
    const char* output;
    std::optional<float> volume;
  } cases[] = {
      {"Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 26214 /  40% / -23.88 dB\n"
       "        balance 0.00\n",
       0.4f},
      {"Volume: mono: 65536 / 100% / 0.00 dB\n        balance 0.00\n", 1.0f},
      {"Volume: mono: 98304 / 150% / 10.57 dB\n", 1.5f},
      {"Volume: mono: 8519 /  13%% / -53.17 dB\n", 0.13f},  // every trailing % goes
      {"Volume: mono: 8519 /  13", 0.13f},
      {"Volume: mono: 8519 / % / 0 dB", std::nullopt},
      {"Volume: mono: 8519 / a13% / 0 dB", std::nullopt},
      {"Failure: No such entity\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pactl_volume(c.output), c.volume) << c.output;
}

TEST(ParsePactlMute, YesMeansMuted) {
  EXPECT_TRUE(parse_pactl_mute("Mute: yes\n"));
  EXPECT_FALSE(parse_pactl_mute("Mute: no\n"));
}

// The fake reads its settings from the environment, which child processes inherit. TearDown
// removes them all, or a failure set by one test would carry over into the next.
class InputLevelTools : public testing::Test {
 protected:
  void SetUp() override { ::setenv("QB_FAKE_WPCTL_LOG", tools.log_path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("QB_FAKE_WPCTL_LOG");
    ::unsetenv("QB_FAKE_WPCTL_VOLUME");
    ::unsetenv("QB_FAKE_WPCTL_FAIL");
  }

  // Runs `change` and gives what it wrote on standard error.
  template <class F>
  std::string stderr_of(F change) {
    // Capturing ends with GetCapturedStderr, so `change` must finish all its writing before it
    // returns; the capture covers the whole process.
    testing::internal::CaptureStderr();
    change();
    return testing::internal::GetCapturedStderr();
  }

  ToolPath tools;
};

TEST_F(InputLevelTools, ReadsThroughWpctlAndNeverAsksPactl) {
  tools.add_fake("wpctl");
  // This pactl would succeed and be logged, so the exact call lists below prove that it was never
  // started.
  tools.add_stub("pactl", 0);
  InputLevel level = read_input_level();
  EXPECT_EQ(level.volume, 0.4f);
  EXPECT_EQ(level.muted, true);
  EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl get-volume @DEFAULT_AUDIO_SOURCE@"}));

  // Even a volume that does not parse is wpctl's final answer.
  tools.clear_calls();
  ::setenv("QB_FAKE_WPCTL_VOLUME", "Volume: ?", 1);
  level = read_input_level();
  EXPECT_EQ(level.volume, std::nullopt);
  // Not empty but false: wpctl did answer, and its output lacks the muted mark.
  EXPECT_EQ(level.muted, false);
  EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl get-volume @DEFAULT_AUDIO_SOURCE@"}));
}

// Levels are clamped to 0 to 1 and printed with two decimals. The thread form divides by 255
// first: 128 / 255 = 0.50196 becomes "0.50", and 300 is held at "1.00".
TEST_F(InputLevelTools, SetsThroughWpctlWithTwoDecimalsWhenItAnswers) {
  tools.add_fake("wpctl");
  tools.add_stub("pactl", 0);
  struct Case {
    std::function<void()> change;
    const char* argument;
  } cases[] = {
      {[] { set_input_level(0.5f); }, "0.50"},
      {[] { set_input_level(1.7f); }, "1.00"},
      {[] { set_input_level(-0.2f); }, "0.00"},
      {[] { set_input_level(-0.0f); }, "0.00"},  // never "-0.00", a relative change
      {[] { input_level_thread(128); }, "0.50"},
      {[] { input_level_thread(255); }, "1.00"},
      {[] { input_level_thread(300); }, "1.00"},
      {[] { input_level_thread(-5); }, "0.00"},
  };
  for (const Case& c : cases) {
    tools.clear_calls();
    EXPECT_EQ(stderr_of(c.change), "");
    std::string set = std::string("LC_ALL=C wpctl set-volume @DEFAULT_AUDIO_SOURCE@ ") + c.argument;
    // Each change first asks for the status to see whether PipeWire answers, and only then sets
    // the level.
    EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl status", set}));
  }
}

// Here the status query fails, so the same changes go to pactl as whole percents: 0.125 is 12.5 %
// and becomes "13%", and 128 / 255 is 50.2 % and becomes "50%".
TEST_F(InputLevelTools, SetsThroughPactlInWholePercentsWithoutPipeWire) {
  tools.add_fake("wpctl");
  tools.add_stub("pactl", 0);
  ::setenv("QB_FAKE_WPCTL_FAIL", "status get-volume set-volume", 1);
  struct Case {
    std::function<void()> change;
    const char* argument;
  } cases[] = {
      {[] { set_input_level(1.7f); }, "100%"},
      {[] { set_input_level(-0.2f); }, "0%"},
      {[] { set_input_level(-0.0f); }, "0%"},     // never "-0%", a relative change
      {[] { set_input_level(0.125f); }, "13%"},   // halves away from zero
      {[] { input_level_thread(128); }, "50%"},
  };
  for (const Case& c : cases) {
    tools.clear_calls();
    EXPECT_EQ(stderr_of(c.change), "");
    std::string set = std::string("LC_ALL=C pactl set-source-volume @DEFAULT_SOURCE@ ") + c.argument;
    // The failed status query is the only wpctl call; set-volume is not attempted before turning
    // to pactl.
    EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl status", set}));
  }
}

// The status query alone picks the tool. Once wpctl has answered it, a failing set-volume is
// final; pactl is used only when the status itself fails. Either way the failure gives one line.
TEST_F(InputLevelTools, AFailedChangeIsLogged) {
  // wpctl answers but cannot set: pactl is not tried.
  tools.add_fake("wpctl");
  tools.add_stub("pactl", 1);
  ::setenv("QB_FAKE_WPCTL_FAIL", "set-volume", 1);
  EXPECT_EQ(stderr_of([] { set_input_level(0.5f); }), kFailureLine);
  EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl status",
                                  "LC_ALL=C wpctl set-volume @DEFAULT_AUDIO_SOURCE@ 0.50"}));

  // No PipeWire and pactl fails too.
  tools.clear_calls();
  ::setenv("QB_FAKE_WPCTL_FAIL", "status", 1);
  EXPECT_EQ(stderr_of([] { set_input_level(0.5f); }), kFailureLine);
  EXPECT_EQ(tools.calls(), (Calls{"LC_ALL=C wpctl status",
                                  "LC_ALL=C pactl set-source-volume @DEFAULT_SOURCE@ 50%"}));
}

// With neither tool on the path both readings are empty, so an unknown mute stays distinct from
// "not muted".
TEST_F(InputLevelTools, WithoutEitherToolNothingIsKnownAndAChangeIsLogged) {
  InputLevel level = read_input_level();
  EXPECT_EQ(level.volume, std::nullopt);
  EXPECT_EQ(level.muted, std::nullopt);
  EXPECT_EQ(stderr_of([] { set_input_level(0.5f); }), kFailureLine);
}

TEST_F(InputLevelTools, OutputKeepsItsTextAndReplacesInvalidUtf8) {
  // The doubled backslashes leave the octal escapes to the shell's printf: 303 251 is the UTF-8
  // form of é, while 377 can never occur in UTF-8 and must turn into U+FFFD. The unnamed stream
  // closes at the end of this statement, so the script is complete before it is run.
  std::ofstream(tools.bin() + "/tool") << "#!/bin/sh\nprintf ' caf\\303\\251 \\377 %s\\n' \"$1\"\n";
  std::filesystem::permissions(tools.bin() + "/tool", std::filesystem::perms::owner_all);
  // The leading space and the final newline survive, and "a b" arrives as a single argument.
  EXPECT_EQ(run_command_output("tool", {"a b"}), " caf\u00e9 \uFFFD a b\n");
  tools.add_stub("failing", 3);
  // A non-zero exit status and a program that cannot be found both give no output at all, rather
  // than an empty text.
  EXPECT_EQ(run_command_output("failing", {}), std::nullopt);
  EXPECT_EQ(run_command_output("qb-no-such-tool", {}), std::nullopt);
}

// An empty name is replaced by "your microphone" in the sentence. The title depends on the mute
// alone, so it is the same with and without a name.
TEST(MicProblemTexts, MutedOrSilentWithOrWithoutAName) {
  struct Case {
    const char* name;
    bool muted;
    const char* title;
    const char* text;
  } cases[] = {
      {"", true, "Your microphone is muted",
       "No sound came from your microphone. Turn it on in your sound settings."},
      {"USB Mic", true, "Your microphone is muted",
       "No sound came from USB Mic. Turn it on in your sound settings."},
      {"", false, "No sound from your microphone",
       "No sound came from your microphone. Check that it is plugged in and not switched off, "
       "or choose another microphone in your system's sound settings."},
      {"USB Mic", false, "No sound from your microphone",
       "No sound came from USB Mic. Check that it is plugged in and not switched off, "
       "or choose another microphone in your system's sound settings."},
  };
  for (const Case& c : cases) {
    MicProblemTexts texts = mic_problem_texts(c.name, c.muted);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.text, c.text);
  }
}

}  // namespace
}  // namespace qb
