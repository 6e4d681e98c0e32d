/*
 * Gives dictation states their words and passes commands to the channel in the shared state.
 */
#include "app/dictation_command.h"

#include "app/state.h"

namespace qb {

std::string_view state_word(DictationState state) {
  switch (state) {
    case DictationState::Recording: return "recording";
    case DictationState::Sending: return "sending";
    case DictationState::Done: return "done";
    // Without a default case a compiler can warn about an unhandled new state.
    case DictationState::Idle: break;
  }
  return "idle";
}

void send_dictation_command(DictationCommand command) { app_state().commands.send(command); }

}  // namespace qb
