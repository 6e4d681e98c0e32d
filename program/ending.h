#pragma once
// The end of the program, on the tray's Quit or on a signal that asks it to end: what it
// owes the user before the process goes.
#include "platform/shell/shell.h"

namespace qb {

// SIGTERM, SIGINT or SIGHUP: the program ends as the tray's Quit ends it.
void on_end_signal(const shell::AppHandle& app, int signal);

// Once the event loop has ended: says what the end throws away (a recording kept for a
// retry, a dictation under way), removes the tray's pictures, gives the background jobs
// their time (a waiting clipboard restore puts the user's contents back) and a desktop's
// clipboard keeper its copy, then ends the process with `code`.
[[noreturn]] void end_program(int code);

}  // namespace qb
