#pragma once
// The page commands of the microphones: the list to choose from, the microphone's status,
// the microphone check and the microphone search.
#include "commands/command.h"

namespace qb {

// Answered by the microphone tools' commands while this build has no microphone tools.
inline constexpr const char* MIC_TOOLS_MISSING = "The microphone tools are not available in this version.";

// Enumerates the devices: not on the main thread.
CommandResult mic_list(const CommandCall& call);
CommandResult mic_info(const CommandCall& call);
CommandResult mic_check_start(const CommandCall& call);
CommandResult mic_check_stop(const CommandCall& call);
CommandResult mic_find_start(const CommandCall& call);
CommandResult mic_find_stop(const CommandCall& call);

}  // namespace qb
