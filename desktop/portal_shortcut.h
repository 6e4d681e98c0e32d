#pragma once
// The dictation shortcut through the xdg-desktop-portal GlobalShortcuts interface.
#include <string>

namespace qb {

// Binds the shortcut in a portal session on a thread of its own and sends Toggle for each
// activation; a failure is logged and notified, and the settings window opens. Returns at once.
void start_portal_shortcut(const std::string& accelerator);

}  // namespace qb
