#pragma once
// CLIPBOARD and PRIMARY on X11: a selection owner of our own on a private connection.
#include <memory>

#include "base/expected.h"
#include "platform/clipboard/clipboard_layer.h"

namespace qb::clipboard {

// Connects to `display_name`, or to DISPLAY when it is null. The text of the failure when
// the display cannot be opened.
Expected<std::unique_ptr<ClipboardLayer>> open_x11_clipboard(const char* display_name = nullptr);

}  // namespace qb::clipboard
