#pragma once
// The one-time set-up of the running program, on the main thread as the event loop starts.
#include <optional>
#include <string>
#include <vector>

#include "app/dictation_command.h"
#include "base/channel.h"
#include "platform/shell/shell.h"

namespace qb {

// Stores APP_HANDLE, starts the background parts and acts on the command line `args`
// (without the program path). An error text ends the start.
Outcome setup_app(const shell::AppHandle& app, const std::vector<std::string>& args,
                                     Receiver<DictationCommand> commands);

}  // namespace qb
