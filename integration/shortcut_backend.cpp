/*
 * Chooses how the dictation shortcut is received in this session and turns hot-key events into
 * dictation commands. On X11 the stored text is parsed and registered with the hot-key layer,
 * whose events come back through on_global_shortcut, are judged by decide_hotkey and end in
 * send_dictation_command. On Wayland a worker tries GNOME, then KDE, then the portal, and the two
 * atomic flags record the result for shortcut_backend. The cancel key follows that same choice
 * whenever arm_cancel_shortcut is called. Work on X11 hot keys belongs on the main thread, so
 * other threads post it there.
 */
#include "integration/shortcut_backend.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/desktop_session.h"
#include "app/i18n.h"
#include "app/state.h"
#include "base/channel.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/gnome.h"
#include "integration/kde.h"
#include "integration/notifications.h"
#include "integration/portal_shortcut.h"
#include "integration/settings_window.h"
#include "platform/hotkeys/x11_hotkeys.h"

namespace qb {

std::atomic<bool> GNOME_SHORTCUT_ACTIVE{false};
std::atomic<bool> KDE_SHORTCUT_ACTIVE{false};
Guarded<std::optional<KeyCombo>> CANCEL_HOTKEY;
std::atomic<uint32_t> CANCEL_HOTKEY_ID{0};
std::atomic<bool> GNOME_CANCEL_ARMED{false};
std::atomic<bool> KDE_CANCEL_ARMED{false};
std::mutex GNOME_CANCEL_LOCK;
std::mutex KDE_CANCEL_LOCK;

namespace {

// The hot-key layer, opened on the main thread at its first use and never closed.
hotkeys::X11HotKeys* hotkey_layer(std::string* error) {
  static std::string& open_error = make_immortal<std::string>();
  // The static initialiser makes one attempt to open the layer. If it fails, the null pointer and
  // its reason are kept, so later calls report the same error and do not try again.
  static hotkeys::X11HotKeys* const layer = hotkeys::X11HotKeys::open(on_global_shortcut, &open_error).release();
  if (!layer) *error = open_error;
  return layer;
}

// Translates the modifier bits one by one, because the parsed combination and the hot-key layer
// have their own sets of flags. The id is carried over unchanged: events return it, and
// on_global_shortcut compares it with the stored shortcut's id.
hotkeys::HotKey x11_hotkey(const KeyCombo& combo) {
  uint32_t modifiers = 0;
  if (combo.modifiers & kModAlt) modifiers |= hotkeys::kAlt;
  if (combo.modifiers & kModCtrl) modifiers |= hotkeys::kCtrl;
  if (combo.modifiers & kModShift) modifiers |= hotkeys::kShift;
  if (combo.modifiers & kModSuper) modifiers |= hotkeys::kSuper;
  return {.id = combo.id, .keysym = x11_keysym(combo.key), .modifiers = modifiers};
}

std::string stored_shortcut() {
  return app_state().settings.with([](const Settings& s) { return s.shortcut; });
}

void register_x11_shortcut(const std::string& shortcut) {
  std::optional<KeyCombo> combo = parse_shortcut(shortcut);
  std::optional<std::string> error = combo ? register_hotkey(*combo) : shortcut_error(shortcut);
  if (!error) return;
  log_error("shortcut " + shortcut, *error);
  // The notification service may be slow to answer: not on the main thread.
  spawn_thread("notification", [shortcut] {
    show_notification(translate("desktop.notify.chooseShortcut.title"),
                      translate("desktop.notify.chooseShortcut.text", {{"keys", shortcut}}));
  });
  open_settings("dictation");
}

// Wayland: GNOME's keybindings, else KDE's launcher, else the portal. Runs on a thread of
// its own, since the desktop tools it waits for can block; KDE's start-up steps run on it too.
void register_wayland_shortcut(const ShortcutStartEnvironment& env, const std::string& shortcut) {
  if (session_names_desktop("GNOME")) {
    GnomeInstall install = install_gnome_keybindings(shortcut);
    if (install.status == GnomeInstall::Status::Installed) {
      GNOME_SHORTCUT_ACTIVE.store(true);
      adopt_shortcut(env.adoption, install.adopt, shortcut);
      return;
    }
    if (install.status == GnomeInstall::Status::Failed) log_error("gnome shortcut", install.error);
  }
  if (session_names_desktop("KDE") && find_kbuildsycoca() && program_in_path("gdbus")) {
    // Set before the start-up call, which may clear the flag when it falls back to the portal.
    // Setting it afterwards would undo that and leave shortcut_backend answering Kde.
    KDE_SHORTCUT_ACTIVE.store(true);
    kde_startup_shortcut(env, shortcut);  // falls back to the portal itself
    return;
  }
  env.start_portal_shortcut(shortcut);
}

}  // namespace

// Until a desktop's flag is set, a Wayland session counts as Portal, even while the start-up
// thread is still installing keybindings.
ShortcutBackend shortcut_backend() {
  if (!is_wayland()) return ShortcutBackend::X11;
  if (GNOME_SHORTCUT_ACTIVE.load()) return ShortcutBackend::Gnome;
  if (KDE_SHORTCUT_ACTIVE.load()) return ShortcutBackend::Kde;
  return ShortcutBackend::Portal;
}

// An empty result means success and a text means refusal, so a caller's `if
// (register_hotkey(...))` is the failure branch.
std::optional<std::string> register_hotkey(const KeyCombo& combo) {
  std::string error;
  hotkeys::X11HotKeys* layer = hotkey_layer(&error);
  if (layer && layer->register_key(x11_hotkey(combo), &error)) return std::nullopt;
  return error;
}

std::optional<std::string> unregister_hotkey(const KeyCombo& combo) {
  std::string error;
  hotkeys::X11HotKeys* layer = hotkey_layer(&error);
  if (layer && layer->unregister_key(combo.id, &error)) return std::nullopt;
  return error;
}

std::optional<std::string> swap_x11_shortcut(std::string_view old_text, const KeyCombo& next) {
  // The thread check also prevents a deadlock: the main thread would otherwise wait for a task
  // that it has to run itself. The posted call passes this test and does the swap below.
  if (APP_HANDLE.is_set() && !APP_HANDLE.get().on_main_thread()) {
    // Hot keys live on the main thread: the swap runs there and this caller waits for it.
    auto [reply, answer] = make_channel<std::optional<std::string>>();
    APP_HANDLE.get().run_on_main([reply = std::move(reply), old = std::string(old_text), next] {
      reply.send(swap_x11_shortcut(old, next));
    });
    std::optional<std::optional<std::string>> answered = answer.recv();
    if (!answered) return translate("desktop.shortcut.taken", {{"error", "the window system did not answer"}});
    return *answered;
  }
  std::optional<KeyCombo> old = parse_shortcut(old_text);
  // The old key is released before the new one is tried, and requested again if the new one is
  // refused. An old text that does not parse leaves nothing to release or restore.
  if (old) unregister_hotkey(*old);
  std::optional<std::string> error = register_hotkey(next);
  if (!error) return std::nullopt;
  if (old) register_hotkey(*old);
  return translate("desktop.shortcut.taken", {{"error", *error}});
}

ShortcutStartEnvironment process_shortcut_start_environment() {
  return {.adoption = process_adoption_environment(), .start_portal_shortcut = start_portal_shortcut};
}

void register_dictation_shortcut() { register_dictation_shortcut_in(process_shortcut_start_environment()); }

void register_dictation_shortcut_in(const ShortcutStartEnvironment& env) {
  std::string shortcut = stored_shortcut();
  if (!is_wayland()) {
    register_x11_shortcut(shortcut);
  } else if (!spawn_thread("shortcut", [env, shortcut] { register_wayland_shortcut(env, shortcut); })) {
    // Without a thread the registration runs here, so the shortcut is still set up, at the price
    // of blocking the caller.
    register_wayland_shortcut(env, shortcut);
  }
}

void arm_cancel_shortcut(bool arm) {
  switch (shortcut_backend()) {
    case ShortcutBackend::X11:
      if (APP_HANDLE.is_set()) APP_HANDLE.get().post_to_main([arm] { arm_cancel_hotkey(arm); });
      break;
    case ShortcutBackend::Gnome:
      // The request is stored before the thread starts, since the thread gets no argument and
      // finds the wanted state in the flag.
      GNOME_CANCEL_ARMED.store(arm);
      spawn_thread("gnome cancel key", gnome_arm_cancel_key);
      break;
    case ShortcutBackend::Kde:
      KDE_CANCEL_ARMED.store(arm);
      spawn_thread("kde cancel key", [] { kde_arm_cancel_key(); });
      break;
    case ShortcutBackend::Portal:
      break;
  }
}

void arm_cancel_hotkey(bool arm) {
  // Any earlier cancel key is withdrawn first, so arming twice leaves no stale registration. The
  // combination and its id are published again only after registration succeeds; until then the id
  // is 0, which decide_hotkey matches to no event.
  std::optional<KeyCombo> previous = CANCEL_HOTKEY.exchange(std::nullopt);
  CANCEL_HOTKEY_ID.store(0);
  if (previous) unregister_hotkey(*previous);
  if (!arm) return;
  std::string text = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  KeyCombo combo = parse_shortcut(text).value_or(escape_combo());
  if (register_hotkey(combo)) return;  // refused: no cancel key this time
  CANCEL_HOTKEY.set(combo);
  CANCEL_HOTKEY_ID.store(combo.id);
}

HotkeyOutcome decide_hotkey(const HotkeyEvent& event) {
  if (event.cancel_id != 0 && event.id == event.cancel_id) {
    return {event.pressed ? std::optional(DictationCommand::Cancel) : std::nullopt, false};
  }
  if (!event.pressed) {
    // A release of some other combination must not start the debounce period. When the stored
    // shortcut does not parse there is nothing to compare with, so the release counts.
    bool ours = !event.shortcut_id || *event.shortcut_id == event.id;
    return {std::nullopt, ours};
  }
  // A held key can arrive as release and press pairs. With a release at 1000, a press at 1030 is
  // 30 ms later and ignored, while one at 1040 toggles, as the limit itself is allowed. A clock
  // reading at or before the release gives 0 rather than wrapping round, and a last release of 0
  // means none is recorded.
  uint64_t since_release = event.now_ms > event.last_release_ms ? event.now_ms - event.last_release_ms : 0;
  if (event.last_release_ms != 0 && since_release < SHORTCUT_DEBOUNCE_MS) return {};
  return {DictationCommand::Toggle, false};
}

void on_global_shortcut(uint32_t id, bool pressed) {
  State& state = app_state();
  HotkeyEvent event{.id = id,
                    .pressed = pressed,
                    .cancel_id = CANCEL_HOTKEY_ID.load(),
                    .last_release_ms = state.last_release_ms.get(),
                    .now_ms = ms_since_start()};
  // The stored shortcut is parsed just for releases, the one case in which decide_hotkey reads
  // shortcut_id. Reading the setting afresh makes a changed shortcut count at once.
  if (!pressed) {
    if (auto combo = parse_shortcut(stored_shortcut())) event.shortcut_id = combo->id;
  }
  HotkeyOutcome outcome = decide_hotkey(event);
  if (outcome.record_release) state.last_release_ms.set(event.now_ms);
  if (outcome.command) send_dictation_command(*outcome.command);
}

}  // namespace qb
