/*
 * Checks how command-line arguments, second starts and run events turn into dictation commands or
 * a prevented exit, and how timing lines are written. The command tests share one installed
 * program state and one channel, whose receiving end stays with the test. Each of them must read
 * the channel until it is empty, or its leftovers reach the next.
 */
#include "program/run_events.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/state.h"
#include "app/timing_log.h"

namespace qb {
namespace {

// The state of a running program whose command channel the test reads.
Receiver<DictationCommand>& commands() {
  // The lambda runs on the first call only, so the state and the handle are installed once for the
  // process.
  static Receiver<DictationCommand> receiver = [] {
    auto [sender, rx] = make_channel<DictationCommand>();
    auto state = std::make_unique<State>();
    state->commands = std::move(sender);
    install_state(std::move(state));
    APP_HANDLE.set(shell::AppHandle());
    return std::move(rx);
  }();
  return receiver;
}

TEST(CommandLine, SendsToggleAndCancelInOrderAndIgnoresTheRest) {
  Receiver<DictationCommand>& received = commands();
  // Only exact matches count: "toggle" and "--toggle=1" send nothing, which leaves three commands.
  handle_cli_args({"--toggle", "--hidden", "--cancel", "toggle", "--toggle=1", "--toggle"});
  EXPECT_EQ(received.try_recv(), DictationCommand::Toggle);
  EXPECT_EQ(received.try_recv(), DictationCommand::Cancel);
  EXPECT_EQ(received.try_recv(), DictationCommand::Toggle);
  EXPECT_EQ(received.try_recv(), std::nullopt);
}

TEST(CommandLine, SecondStartDropsTheProgramPath) {
  Receiver<DictationCommand>& received = commands();
  on_second_instance({"/usr/bin/quorbell", "--toggle", "--toggle"}, "/tmp");
  on_second_instance({"--toggle", "--hidden"}, "/tmp");  // the first element is never read
  EXPECT_EQ(received.try_recv(), DictationCommand::Toggle);
  EXPECT_EQ(received.try_recv(), DictationCommand::Toggle);
  EXPECT_EQ(received.try_recv(), std::nullopt);
}

TEST(RunEvents, OnlyAnExitWithoutCodeIsPrevented) {
  shell::ExitRequested last_window_closed;
  on_run_event(&last_window_closed, nullptr);
  EXPECT_TRUE(last_window_closed.prevent);
  // Zero is a code like others, not a missing one.
  shell::ExitRequested quit{0};
  on_run_event(&quit, nullptr);
  EXPECT_FALSE(quit.prevent);
}

TEST(RunEvents, OtherWindowsClosingChangeNothing) {
  // Called for its effect alone: the state must be installed before app_state() is used, even if
  // this test runs by itself.
  commands();
  shell::WindowDestroyed other{"elsewhere"};
  on_run_event(nullptr, &other);
  EXPECT_FALSE(app_state().settings.get().close_hint_shown);
}

TEST(TimingLine, RightAlignsTheMillisecondsInFiveColumns) {
  EXPECT_EQ(timing_line(7, "worker got the stop"), "[timing]     7 ms  worker got the stop");
  EXPECT_EQ(timing_line(12345, "x"), "[timing] 12345 ms  x");
  // Five columns are a minimum, so a sixth digit widens the line and is not cut.
  EXPECT_EQ(timing_line(123456, "x"), "[timing] 123456 ms  x");
}

TEST(TimingLog, WritesNothingBeforeTheFirstStopPress) {
  // An empty value is enough to switch the log on; only removing the variable silences it.
  setenv("QUORBELL_TIMING", "", 1);
  testing::internal::CaptureStderr();
  timing_log("too early");
  record_stop_press(std::chrono::steady_clock::now());
  timing_log("after the stop");
  unsetenv("QUORBELL_TIMING");
  timing_log("switched off");
  std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.find("too early"), std::string::npos);
  EXPECT_EQ(written.find("switched off"), std::string::npos);
  // The single digit demands that the line follows the stop within 10 ms.
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\[timing\]     \d ms  after the stop\n)"))) << written;
}

}  // namespace
}  // namespace qb
