#pragma once
// Loads the web-view module on first use.
#include "base/expected.h"
#include "platform/shell/web_view.h"

namespace qb::shell::detail {

// The module, loaded and set up by the first call with `context`; later calls give the
// same module. Main thread only. The error text when the library or its entry cannot be
// loaded (then every later call tries again).
Expected<WebViewModule*> load_web_view(const AppContext& context);

}  // namespace qb::shell::detail
