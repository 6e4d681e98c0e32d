#pragma once
// The session type and the uinput virtual keyboard.

namespace qb {

// XDG_SESSION_TYPE is "wayland" (ASCII case ignored); false when unset or not UTF-8.
bool is_wayland();

}  // namespace qb
