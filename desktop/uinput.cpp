/*
 * Tells from the environment, read anew on each call, whether the session is Wayland.
 */
#include "desktop/uinput.h"

#include <cstdlib>
#include <strings.h>

#include "core/lib.h"

namespace qb {

bool is_wayland() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && is_valid_utf8(type) && ::strcasecmp(type, "wayland") == 0;
}

}  // namespace qb
