#pragma once
// The settings window: the program's one window, opened on a named page.
#include <string>

#include "platform/shell/shell.h"

namespace qb {

// Opens the settings window on `page` ("account" becomes "setup" until the first-run
// setup is done). Any thread: on the main thread the window work is done before it
// returns, from other threads it is posted and not waited for.
void open_settings(const std::string& page);

// The window work of open_settings. Main thread only.
void show_settings_window(const std::string& page);

// The open settings window, or null. Main thread only.
shell::Window* settings_window();

}  // namespace qb
