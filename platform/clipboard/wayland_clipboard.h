#pragma once
// CLIPBOARD and PRIMARY on Wayland: our own client of the compositor's clipboard-manager
// (data-control) protocol.
#include <memory>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb::clipboard {

// Connects to WAYLAND_DISPLAY; fails when the compositor does not offer the protocol.
Expected<std::unique_ptr<ClipboardLayer>> open_wayland_clipboard();

}  // namespace qb::clipboard
