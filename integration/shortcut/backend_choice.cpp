/*
 * Routes the dictation shortcut to one backend. On Wayland the start-up thread tries GNOME, then
 * KDE, then the portal, and records its choice in WAYLAND_CHOICE, which calls from other threads
 * read through dictation_shortcut(). The quit step empties it again.
 */
#include "integration/shortcut/backend_choice.h"

#include <atomic>
#include <optional>
#include <utility>

#include "app/desktop_session.h"
#include "app/state.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/shortcut/desktop_tool_shortcut.h"
#include "integration/shortcut/gnome_shortcut.h"
#include "integration/shortcut/kde_shortcut.h"
#include "integration/shortcut/portal_shortcut.h"
#include "integration/shortcut/x11_shortcut.h"

namespace qb {
namespace {

// The backend the Wayland start-up put in force; none before it and after the quit step.
std::atomic<DictationShortcut*> WAYLAND_CHOICE{nullptr};

}  // namespace

DictationShortcut& dictation_shortcut() {
  if (!is_wayland()) return x11_shortcut();
  DictationShortcut* chosen = WAYLAND_CHOICE.load();
  return chosen ? *chosen : portal_shortcut();
}

ShortcutBackend shortcut_backend() { return dictation_shortcut().backend(); }

ShortcutStartEnvironment process_shortcut_start_environment(ShowAccelerator show_tray_accelerator) {
  return {.adoption = process_adoption_environment(std::move(show_tray_accelerator)),
          .start_portal_shortcut = start_portal_shortcut,
          .kde_startup = [](const std::string& shortcut) { return kde_startup_shortcut(shortcut); }};
}

void register_dictation_shortcut(ShowAccelerator show_tray_accelerator) {
  register_dictation_shortcut_in(process_shortcut_start_environment(std::move(show_tray_accelerator)));
}

void register_dictation_shortcut_in(const ShortcutStartEnvironment& env) {
  std::string shortcut = app_state().settings.with([](const Settings& s) { return s.shortcut; });
  if (!is_wayland()) {
    register_x11_shortcut(shortcut);
  } else if (!spawn_thread("shortcut", [env, shortcut] { register_wayland_shortcut(env, shortcut); })) {
    register_wayland_shortcut(env, shortcut);
  }
}

// The desktop tools it waits for can block: callers run it off the main thread.
void register_wayland_shortcut(const ShortcutStartEnvironment& env, const std::string& shortcut) {
  if (session_names_desktop("GNOME")) {
    GnomeInstall install = install_gnome_keybindings(shortcut);
    if (install.status == GnomeInstall::Status::Installed) {
      WAYLAND_CHOICE.store(&gnome_shortcut());
      adopt_shortcut(env.adoption, install.adopt, shortcut);
      return;
    }
    // Any status but Installed falls through to the next backends; only a failure is logged.
    if (install.status == GnomeInstall::Status::Failed) log_error("gnome shortcut", install.error);
  }
  if (session_names_desktop("KDE") && find_kbuildsycoca() && program_in_path("gdbus")) {
    // In force from the start: a recording begun meanwhile arms KDE's cancel key.
    WAYLAND_CHOICE.store(&kde_shortcut());
    Expected<std::string> key = env.kde_startup(shortcut);
    if (key) {
      // A key equal to the stored one is passed as none, so nothing is saved or shown.
      adopt_shortcut(env.adoption, *key == shortcut ? std::nullopt : std::optional(*key), shortcut);
      return;
    }
    log_error("kde shortcut", key.error());
  }
  // Also replaces the KDE choice made above when its start-up step failed.
  WAYLAND_CHOICE.store(&portal_shortcut());
  env.start_portal_shortcut(shortcut);
}

void arm_cancel_shortcut(bool arm) { dictation_shortcut().arm_cancel(arm); }

std::optional<ShortcutBackend> clear_desktop_shortcut() {
  // The exchange gives the backend to one caller only. It comes before the waits, so that
  // cancel-key calls looking up the backend from now on no longer reach GNOME or KDE.
  DictationShortcut* was = WAYLAND_CHOICE.exchange(nullptr);
  // Both are waited for, whichever was in force: KDE may have taken requests before the portal
  // replaced it.
  gnome_shortcut().settle();
  kde_shortcut().settle();
  if (!was) return std::nullopt;
  return was->backend();
}

}  // namespace qb
