#pragma once
// Quit: the desktop keeps no keybinding or launcher of ours once we are gone, a key the user
// gave them in the desktop's own settings meanwhile is the shortcut of the next start, and
// the program ends with 0.
#include "platform/shell/shell.h"

namespace qb {

// Leaves the desktop's shortcuts on a thread of its own (their tools are waited for), then
// ends the program with 0. Only the first request acts. Any thread.
void quit_program(const shell::AppHandle& app);

}  // namespace qb
