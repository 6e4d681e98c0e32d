#pragma once
// The one-byte commands of the dictation controller and the states shown to the user.
#include <cstdint>
#include <string_view>

namespace qb {

enum class DictationCommand : uint8_t { Toggle = 0, Cancel = 1, Retry = 2, Done = 3 };

enum class DictationState : uint8_t { Idle = 0, Recording = 1, Sending = 2, Done = 3 };

// "idle", "recording", "sending", "done": the payload of the "look" event.
std::string_view state_word(DictationState state);

// Puts the command on the controller's channel; never blocks; dropped when the channel is closed.
void send_dictation_command(DictationCommand command);

}  // namespace qb
