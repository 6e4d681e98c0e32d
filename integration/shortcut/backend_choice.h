#pragma once
// How the dictation shortcut reaches the program: one backend object per way (X11 hot keys,
// GNOME's custom keybindings, KDE's launcher shortcut, the portal's GlobalShortcuts), and the
// start-up that chooses the one in force.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "integration/shortcut/kde_shortcut.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {

enum class ShortcutBackend { X11, Gnome, Kde, Portal };

// One way of delivering the dictation shortcut, with the cancel key that exists only while
// a recording runs.
class DictationShortcut {
 public:
  virtual ~DictationShortcut() = default;

  virtual ShortcutBackend backend() const = 0;
  // The start (true) or end (false) of a recording: the cancel key comes or goes. Returns
  // at once; the work is done on the thread the backend needs.
  virtual void arm_cancel(bool arm) = 0;
  // The settings command's change of the dictation shortcut from `current` to `next`; fails
  // when the backend refuses it. Waits for the desktop: not on the main thread.
  virtual Outcome change_shortcut(std::string_view current, std::string_view next) = 0;
};

// The backend in force: the X11 one outside Wayland; on Wayland the one the start-up chose,
// the portal's until then.
DictationShortcut& dictation_shortcut();
ShortcutBackend shortcut_backend();

// What starting the shortcut on Wayland reaches beyond the desktop's own tools: taking over
// the key the desktop keeps, and the portal when the desktop takes none. The process's own
// is process_shortcut_start_environment(); tests record what is asked of theirs.
struct ShortcutStartEnvironment {
  AdoptionEnvironment adoption;
  std::function<void(const std::string& accelerator)> start_portal_shortcut;
  KdeTimings kde_timings;
};
ShortcutStartEnvironment process_shortcut_start_environment();

// Start-up, main thread: registers the stored shortcut with the backend the session offers.
// Every failure is handled here (log line, notification, settings window, or the next backend).
void register_dictation_shortcut();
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
