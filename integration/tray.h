#pragma once
// The tray icon and its menu: the one way other parts of the program change the tray.
#include <string_view>

namespace qb {

// Shows the dictation shortcut beside the tray's toggle item; nothing while there is no tray.
void set_tray_toggle_accelerator(std::string_view accelerator);

// Brings the account item's text and the copy-last and retry items' availability up to date
// with the account and the state; nothing while there is no tray. Any thread.
void refresh_tray_menu();

}  // namespace qb
