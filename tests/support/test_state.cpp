/*
 * Keeps one command channel and one recording app for the whole test program, each built on first
 * use. install_test_state() puts the channel's sender in the State and the app behind the handle,
 * so tests read the effects through the two accessors. Nothing here is reset between tests.
 */
#include "tests/support/test_state.h"

#include "app/state.h"

namespace qb::test {
namespace {

struct CommandChannel {
  Sender<DictationCommand> sender;
  Receiver<DictationCommand> receiver;
};

CommandChannel& command_channel() {
  static CommandChannel channel = [] {
    auto [sender, receiver] = make_channel<DictationCommand>();
    return CommandChannel{sender, std::move(receiver)};
  }();
  return channel;
}

const std::shared_ptr<RecordingApp>& shared_recording_app() {
  static const auto app = std::make_shared<RecordingApp>();
  return app;
}

}  // namespace

void install_test_state() {
  // A local static is initialised once, even under concurrent calls.
  static bool installed = [] {
    auto state = std::make_unique<State>();
    state->commands = command_channel().sender;
    install_state(std::move(state));
    APP_HANDLE.set(shell::AppHandle(shared_recording_app()));
    return true;
  }();
  (void)installed;
}

Receiver<DictationCommand>& sent_commands() { return command_channel().receiver; }

RecordingApp& recording_app() { return *shared_recording_app(); }

}  // namespace qb::test
