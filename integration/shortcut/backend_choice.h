#pragma once
// Which backend carries the dictation shortcut: chosen at start-up among those the session
// offers, asked for the cancel key and for a changed shortcut, given up at quit.
#include <functional>
#include <optional>
#include <string>

#include "base/expected.h"
#include "integration/shortcut/adoption.h"
#include "integration/shortcut/dictation_shortcut.h"

namespace qb {

// The backend in force: the X11 one outside Wayland; on Wayland the one the start-up chose,
// the portal's until then.
DictationShortcut& dictation_shortcut();
ShortcutBackend shortcut_backend();

// What starting the shortcut on Wayland reaches beyond GNOME's tools: taking over the key the
// desktop keeps, KDE's start-up step, and the portal when the desktop takes none. The
// process's own is process_shortcut_start_environment(), which shows a key taken over with
// `show_tray_accelerator`; tests record what is asked of theirs.
struct ShortcutStartEnvironment {
  AdoptionEnvironment adoption;
  std::function<void(const std::string& accelerator)> start_portal_shortcut;
  // KDE's start-up step: the key KDE registered for the shortcut, or why it registered none.
  std::function<Expected<std::string>(const std::string& shortcut)> kde_startup;
};
ShortcutStartEnvironment process_shortcut_start_environment(ShowAccelerator show_tray_accelerator);

// Start-up, main thread: registers the stored shortcut with the backend the session offers.
// Every failure is handled here (log line, notification, settings window, or the next backend).
void register_dictation_shortcut(ShowAccelerator show_tray_accelerator);
void register_dictation_shortcut_in(const ShortcutStartEnvironment& env);

// The Wayland half of the start-up, on the calling thread (the two above run it on a thread
// of their own): GNOME's keybindings, else KDE's launcher, else the portal. A KDE that takes
// no key is logged and the portal put in force in its place.
void register_wayland_shortcut(const ShortcutStartEnvironment& env, const std::string& shortcut);

// The dictation controller's call at the start (true) and end (false) of a recording, for
// the backend in force. Returns at once.
void arm_cancel_shortcut(bool arm);

// The quit step: neither GNOME's keybindings nor KDE's launcher is in force any more, and
// the cancel-key work already asked of them has finished when this returns, so their
// keybindings can be taken away. The Wayland backend that was in force; none after an
// earlier call, so only one caller takes the desktop's entries away.
std::optional<ShortcutBackend> clear_desktop_shortcut();

}  // namespace qb
