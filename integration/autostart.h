#pragma once
// Start at login: the XDG autostart entry in the user's configuration folder.
#include "base/expected.h"

namespace qb {

// Writes the entry (enable) or deletes it; the error text on failure.
Outcome set_autostart(bool enable);

}  // namespace qb
