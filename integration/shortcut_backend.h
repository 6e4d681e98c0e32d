#pragma once
// How the dictation shortcut reaches the program (X11 hot key, GNOME keybinding, KDE
// launcher, portal), and the cancel key that exists only while a recording runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation_command.h"
#include "base/guarded.h"
#include "integration/shortcut.h"

namespace qb {

enum class ShortcutBackend { X11, Gnome, Kde, Portal };

// Set once the GNOME custom keybindings are installed; cleared by the quit step.
extern std::atomic<bool> GNOME_SHORTCUT_ACTIVE;
// Set before the KDE start-up thread runs; cleared when it falls back to the portal and at quit.
extern std::atomic<bool> KDE_SHORTCUT_ACTIVE;
// The X11 cancel combination while it is registered, and its id (0 when none).
extern Guarded<std::optional<KeyCombo>> CANCEL_HOTKEY;
extern std::atomic<uint32_t> CANCEL_HOTKEY_ID;
// The latest arm request on GNOME and KDE, and the locks their arm threads work under.
extern std::atomic<bool> GNOME_CANCEL_ARMED;
extern std::atomic<bool> KDE_CANCEL_ARMED;
extern std::mutex GNOME_CANCEL_LOCK;
extern std::mutex KDE_CANCEL_LOCK;

// The backend in force now.
ShortcutBackend shortcut_backend();

// What starting the shortcut on Wayland reaches beyond the desktop's own tools: taking over
// the key the desktop keeps, and the portal when the desktop takes none. The process's own
// is process_shortcut_start_environment(); tests record what is asked of theirs.
struct ShortcutStartEnvironment {
  AdoptionEnvironment adoption;
  std::function<void(const std::string& accelerator)> start_portal_shortcut;
};
ShortcutStartEnvironment process_shortcut_start_environment();

// Start-up, main thread: registers the stored shortcut with the backend the session offers.
// Every failure is handled here (log line, notification, settings window, or the next backend).
void register_dictation_shortcut();
void register_dictation_shortcut_in(const ShortcutStartEnvironment& env);

// The dictation controller's call at the start (true) and end (false) of a recording.
// Returns at once.
void arm_cancel_shortcut(bool arm);
// The X11 half of arm_cancel_shortcut. Main thread.
void arm_cancel_hotkey(bool arm);

// The X11 hot-key layer's handler: every press and release of a registered combination.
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

// X11, main thread: registers a combination with the hot-key layer; the layer's reason
// when it refuses.
std::optional<std::string> register_hotkey(const KeyCombo& combo);
std::optional<std::string> unregister_hotkey(const KeyCombo& combo);

// X11: the settings command's change of the dictation shortcut, done on the main thread
// (a caller on another thread waits for it). On failure the old combination is registered
// again and the "taken" text comes back.
std::optional<std::string> swap_x11_shortcut(std::string_view old_text, const KeyCombo& next);

}  // namespace qb
