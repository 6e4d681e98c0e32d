#pragma once
// How the dictation shortcut reaches the program: the one interface of its backends (X11 hot
// keys, GNOME's custom keybindings, KDE's launcher shortcut, the portal's GlobalShortcuts).
#include <string_view>

#include "base/expected.h"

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

}  // namespace qb
