// The entry point of the web-view module: one WebKit web context that serves the program's
// pages under its own scheme, and the windows that show them.
#include <webkit2/webkit2.h>

#include "platform/shell/scheme.h"
#include "platform/shell/web_view.h"
#include "platform/shell/web_window.h"

namespace qb::shell::detail {
namespace {

class WebKitModule final : public WebViewModule {
 public:
  WebKitModule(const AppContext& context, MainLoopAccess main_loop)
      : web_context_(webkit_web_context_new()), main_loop_(main_loop) {
    // Our pages are few, small and built in: no memory cache to speak of is needed.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(web_context_, *context.assets, context.content_security_policy);
  }

  std::unique_ptr<Window> create_window(WindowHost& host, const WindowConfig& config) override {
    return std::make_unique<WebWindow>(host, main_loop_, web_context_, config);
  }

 private:
  WebKitWebContext* web_context_;  // kept for the life of the process
  MainLoopAccess main_loop_;
};

}  // namespace
}  // namespace qb::shell::detail

extern "C" __attribute__((visibility("default"))) qb::shell::detail::WebViewModule* quorbell_web_view_module(
    const qb::shell::AppContext& context, qb::shell::detail::MainLoopAccess main_loop) {
  return new qb::shell::detail::WebKitModule(context, main_loop);  // lives as long as the process
}
