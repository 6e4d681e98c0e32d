#pragma once
// Start at login: the XDG autostart entry in the user's configuration folder.
#include <string>

#include "base/expected.h"

namespace qb {

inline constexpr const char* AUTOSTART_ENTRY = "app.quorbell.desktop.desktop";

// The entry's text for the program at `program`, started hidden in the tray.
std::string autostart_entry_text(const std::string& program);

// Writes the entry (enable) or deletes it; the error text on failure.
Outcome set_autostart(bool enable);

// The start-up's step, on a thread of its own: carries out the start_at_login setting
// once per system (until start_at_login_applied is set), holding the settings lock.
void apply_start_at_login();

}  // namespace qb
