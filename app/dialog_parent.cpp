#include "app/dialog_parent.h"

#include "app/app_context.h"
#include "app/state.h"
#include "base/channel.h"
#include "platform/portal/portal_helpers.h"

namespace qb {

std::string dialog_parent_window() {
  if (!APP_HANDLE.is_set()) return "";
  const shell::AppHandle& app = APP_HANDLE.get();
  // The window is looked up, and its id made, on the main thread.
  auto lookup = [&app] {
    auto [sender, receiver] = make_channel<std::string>();
    app.run_on_main([&app, sender = std::move(sender)] {
      shell::Window* window = app.window(SETTINGS_WINDOW_LABEL);
      sender.send(window ? window->parent_window_id() : std::string());
    });
    return receiver.recv().value_or("");
  };
  return wait_for_parent_window(lookup, ParentWindowWait{}).value_or("");
}

}  // namespace qb
