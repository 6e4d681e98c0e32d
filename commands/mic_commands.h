#pragma once
// The page commands of the microphones: the list to choose from, the microphone's status,
// the microphone check and the microphone search.
#include "commands/command.h"

namespace qb {

// Enumerates the devices: not on the main thread.
CommandResult mic_list(const CommandCall& call);
// Lists the devices and runs the sound server's tools: not on the main thread.
CommandResult mic_info(const CommandCall& call);
// These start or stop work on threads of their own and answer at once.
CommandResult mic_check_start(const CommandCall& call);
CommandResult mic_check_stop(const CommandCall& call);
CommandResult mic_find_start(const CommandCall& call);
CommandResult mic_find_stop(const CommandCall& call);

}  // namespace qb
