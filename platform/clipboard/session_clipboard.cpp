/*
 * Tries Wayland first when WAYLAND_DISPLAY is set and not empty, and falls back to X11 when it is
 * not or opening Wayland fails.
 */
#include "platform/clipboard/session_clipboard.h"

#include <cstdlib>

#include "platform/clipboard/wayland_clipboard.h"
#include "platform/clipboard/x11_clipboard.h"

namespace qb::clipboard {

Expected<std::unique_ptr<ClipboardLayer>> open_session_clipboard() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    if (auto layer = open_wayland_clipboard()) return layer;
  }
  return open_x11_clipboard();
}

}  // namespace qb::clipboard
