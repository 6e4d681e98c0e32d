#include "integration/quit_step.h"

#include <atomic>
#include <optional>
#include <string>

#include "app/settings.h"
#include "app/state.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/shortcut/adoption.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/shortcut/gnome_shortcut.h"
#include "integration/shortcut/kde_shortcut.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {
namespace {

// Takes over a key the user changed in the desktop's own settings while we ran. No tray item
// follows it: the program is ending.
void keep_desktop_shortcut(const std::optional<std::string>& accelerator) {
  std::string current = app_state().settings.with([](const Settings& s) { return s.shortcut; });
  adopt_shortcut(process_adoption_environment(nullptr), accelerator, current);
}

void leave_desktop_shortcuts() {
  std::optional<ShortcutBackend> backend = clear_desktop_shortcut();
  if (backend == ShortcutBackend::Gnome) {
    Expected<std::string> binding = gnome_toggle_binding();
    if (binding && !binding->empty()) keep_desktop_shortcut(accelerator_from_gnome(*binding));
    if (Outcome removed = gnome_remove_keybindings(); !removed) log_error("gnome shortcut", removed.error());
  } else if (backend == ShortcutBackend::Kde) {
    keep_desktop_shortcut(kglobalaccel_shortcut());
    if (Outcome removed = remove_launchers(); !removed) log_error("kde shortcut", removed.error());
  }
}

}  // namespace

void quit_program(const shell::AppHandle& app) {
  // A second request (chosen twice, or a signal during Quit) must not end the event loop
  // before the first has left the desktop's shortcuts.
  static std::atomic<bool> quitting{false};
  if (quitting.exchange(true)) return;
  // The desktop's tools are waited for: off the main thread.
  auto leave_and_exit = [app] {
    (void)run_guarded("quit", leave_desktop_shortcuts);
    app.exit(0);
  };
  if (!spawn_thread("quit", leave_and_exit)) leave_and_exit();
}

}  // namespace qb
