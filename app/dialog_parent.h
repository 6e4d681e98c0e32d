#pragma once
// The window that parents the desktop's portal dialogs: the settings window.
#include <string>

namespace qb {

// The settings window's portal parent id ("x11:1a2b" or "wayland:..."), looking for the
// window 30 times, 100 ms apart; "" when there is none. Blocks the calling thread, never
// the main thread, which it asks for the window.
std::string dialog_parent_window();

}  // namespace qb
