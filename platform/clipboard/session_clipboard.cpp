#include "platform/clipboard/session_clipboard.h"

#include "platform/clipboard/x11_clipboard.h"

namespace qb::clipboard {

Expected<std::unique_ptr<ClipboardLayer>> open_session_clipboard() { return open_x11_clipboard(); }

}  // namespace qb::clipboard
