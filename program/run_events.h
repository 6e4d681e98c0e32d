#pragma once
// The program's answers to the shell's run events and to the command line of a start.
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace qb {

// Keeps the program alive when the last window closes, and says once that it still runs.
void on_run_event(shell::ExitRequested* exit, const shell::WindowDestroyed* destroyed);

// A second start's arguments (program path first) reaching the running instance.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

// "--settings", "--toggle" and "--cancel" in the order given; anything else is ignored.
void handle_cli_args(const std::vector<std::string>& args);

}  // namespace qb
