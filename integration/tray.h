#pragma once
// The tray icon and its menu: the one way other parts of the program change the tray. The
// tray exists from build_tray on; before it every call here does nothing.
#include <string>
#include <string_view>

#include "app/dictation_command.h"
#include "base/expected.h"
#include "platform/shell/shell.h"

namespace qb {

// Builds the icon and its ten menu entries, starts following the panel appearance and
// brings the menu up to date. Main thread, once; the error text when the tray cannot be made.
Outcome build_tray(const shell::AppHandle& app);

// Shows the state: picture, toggle text and availability, cancel availability, tooltip.
// Makes the picture on the calling thread (it may wait for the desktop's settings): not on
// the main thread. A state shown later always wins over one shown earlier.
void show_state_in_tray(DictationState state);

// Makes the picture of the state last shown again, for a changed panel appearance; never
// changes the state shown. Not on the main thread.
void redraw_tray();

// Shows the dictation shortcut beside the tray's toggle item. Any thread.
void set_tray_toggle_accelerator(std::string_view accelerator);

// Brings the account item's text and the copy-last and retry items' availability up to date
// with the account and the state. Any thread.
void refresh_tray_menu();

// What a chosen menu entry does. Main thread.
void on_tray_menu(const shell::AppHandle& app, const std::string& id);

// Removes the files of the tray's pictures, as the program ends. Main thread, or after the
// event loop has ended.
void remove_tray_pictures();

}  // namespace qb
