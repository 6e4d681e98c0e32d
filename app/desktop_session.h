#pragma once
// What kind of desktop session the program runs in, read from the session's environment.
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// XDG_SESSION_TYPE equals "wayland" without regard to ASCII case.
bool is_wayland();

// XDG_CURRENT_DESKTOP as it stands ("ubuntu:GNOME"); "" when unset or not UTF-8.
std::string current_desktop();

// The parts of XDG_CURRENT_DESKTOP between its ":" separators; none when unset or not UTF-8.
std::vector<std::string> desktop_names();

// Whether one of the desktop names is `desktop`, compared without regard to ASCII case.
bool session_names_desktop(std::string_view desktop);

}  // namespace qb
