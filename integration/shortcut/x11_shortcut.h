#pragma once
// The X11 backend: the dictation shortcut and the cancel key as hot keys of the X server,
// grabbed and reported on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation_command.h"
#include "base/expected.h"
#include "base/guarded.h"
#include "integration/shortcut/dictation_shortcut.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {

class X11Shortcut final : public DictationShortcut {
 public:
  ShortcutBackend backend() const override { return ShortcutBackend::X11; }
  // Posts arm_cancel_hotkey to the main thread.
  void arm_cancel(bool arm) override;
  // swap_x11_shortcut to `next`, which must parse.
  Outcome change_shortcut(std::string_view current, std::string_view next) override;

  // Main thread: registers the stored cancel key (Escape when it does not parse) or takes
  // the registered one away. A refused key is left out quietly.
  void arm_cancel_hotkey(bool arm);
  // The hot-key id of the registered cancel key; 0 when none is.
  uint32_t cancel_id() const;

 private:
  Guarded<std::optional<KeyCombo>> cancel_combo_;
};

// The process's X11 backend: there is one hot-key layer.
X11Shortcut& x11_shortcut();

// Start-up, main thread: registers the shortcut. On failure a log line, then a notification
// and then the settings window, those two on a thread of their own so the main thread never
// waits for the notification service.
void register_x11_shortcut(const std::string& shortcut);

// The settings command's change of the dictation shortcut, done on the main thread (a caller
// on another thread waits for it). On failure the old combination is registered again and
// the "taken" text comes back.
Outcome swap_x11_shortcut(std::string_view old_text, const KeyCombo& next);

// The hot-key layer's handler: every press and release of a registered combination.
void on_global_shortcut(uint32_t id, bool pressed);

// What one hot-key event means, given the registered cancel id, the id of the stored
// shortcut (none when it does not parse), the last recorded release and now (milliseconds
// since start).
struct HotkeyEvent {
  uint32_t id = 0;
  bool pressed = false;
  uint32_t cancel_id = 0;
  std::optional<uint32_t> shortcut_id;
  uint64_t last_release_ms = 0;
  uint64_t now_ms = 0;
};
struct HotkeyOutcome {
  std::optional<DictationCommand> command;
  bool record_release = false;
  bool operator==(const HotkeyOutcome&) const = default;
};
HotkeyOutcome decide_hotkey(const HotkeyEvent& event);

// Presses closer than this to the last release are the key's auto-repeat, not a new press.
inline constexpr uint64_t SHORTCUT_DEBOUNCE_MS = 40;

}  // namespace qb
