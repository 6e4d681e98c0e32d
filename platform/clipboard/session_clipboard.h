#pragma once
// The clipboard layer of the running session.
#include <memory>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb::clipboard {

// On Wayland our data-control client when the compositor offers the protocol, otherwise the
// X11 selections (directly or through XWayland).
Expected<std::unique_ptr<ClipboardLayer>> open_session_clipboard();

}  // namespace qb::clipboard
