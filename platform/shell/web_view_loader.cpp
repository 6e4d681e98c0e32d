/*
 * Opens the web-view library once, hands it the app context and the main-loop hook, and caches the
 * module its entry function returns.
 */
#include "platform/shell/web_view_loader.h"

#include <dlfcn.h>

#include <string>

#include "platform/shell/main_loop.h"

namespace qb::shell::detail {

Expected<WebViewModule*> load_web_view(const AppContext& context) {
  static WebViewModule* loaded = nullptr;
  if (loaded) return loaded;
  // Never closed: WebKit cannot be unloaded from a running process.
  void* library = dlopen(QB_WEB_VIEW_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail("cannot load the web view: " + std::string(dlerror()));
  auto entry = reinterpret_cast<WebViewEntry>(dlsym(library, kWebViewEntryName));
  if (!entry) return fail("the web view module has no entry point");
  // Set only past both checks, so a failed call leaves it null for the next try.
  loaded = entry(context, MainLoopAccess{run_or_post});
  return loaded;
}

}  // namespace qb::shell::detail
