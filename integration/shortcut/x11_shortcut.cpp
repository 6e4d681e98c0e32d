#include "integration/shortcut/x11_shortcut.h"

#include <memory>

#include "app/i18n.h"
#include "app/state.h"
#include "base/channel.h"
#include "base/immortal.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"
#include "platform/hotkeys/x11_hotkeys.h"

namespace qb {
namespace {

// The hot-key layer, opened on the main thread at its first use and never closed.
Expected<hotkeys::X11HotKeys*> hotkey_layer() {
  static const auto& layer =
      make_immortal<Expected<std::unique_ptr<hotkeys::X11HotKeys>>>(hotkeys::X11HotKeys::open(on_global_shortcut));
  if (!layer) return fail(layer.error());
  return layer->get();
}

hotkeys::HotKey x11_hotkey(const KeyCombo& combo) {
  uint32_t modifiers = 0;
  if (combo.modifiers & kModAlt) modifiers |= hotkeys::kAlt;
  if (combo.modifiers & kModCtrl) modifiers |= hotkeys::kCtrl;
  if (combo.modifiers & kModShift) modifiers |= hotkeys::kShift;
  if (combo.modifiers & kModSuper) modifiers |= hotkeys::kSuper;
  return {.id = combo.id, .keysym = x11_keysym(combo.key), .modifiers = modifiers};
}

// Main thread: registers a combination with the hot-key layer; the layer's reason when it
// refuses.
Outcome register_hotkey(const KeyCombo& combo) {
  Expected<hotkeys::X11HotKeys*> layer = hotkey_layer();
  if (!layer) return fail(layer.error());
  return (*layer)->register_key(x11_hotkey(combo));
}

Outcome unregister_hotkey(const KeyCombo& combo) {
  Expected<hotkeys::X11HotKeys*> layer = hotkey_layer();
  if (!layer) return fail(layer.error());
  return (*layer)->unregister_key(combo.id);
}

}  // namespace

void X11Shortcut::arm_cancel(bool arm) {
  if (APP_HANDLE.is_set()) APP_HANDLE.get().post_to_main([this, arm] { arm_cancel_hotkey(arm); });
}

Outcome X11Shortcut::change_shortcut(std::string_view current, std::string_view next) {
  std::optional<KeyCombo> combo = parse_shortcut(next);
  if (!combo) return fail(shortcut_error(next));
  return swap_x11_shortcut(current, *combo);
}

void X11Shortcut::arm_cancel_hotkey(bool arm) {
  std::optional<KeyCombo> previous = cancel_combo_.exchange(std::nullopt);
  if (previous) (void)unregister_hotkey(*previous);  // refused only for a key it does not hold
  if (!arm) return;
  std::string text = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  KeyCombo combo = parse_shortcut(text).value_or(escape_combo());
  if (!register_hotkey(combo)) return;  // refused: no cancel key this time
  cancel_combo_.set(combo);
}

uint32_t X11Shortcut::cancel_id() const {
  std::optional<KeyCombo> combo = cancel_combo_.get();
  return combo ? combo->id : 0;
}

X11Shortcut& x11_shortcut() {
  static X11Shortcut& backend = make_immortal<X11Shortcut>();  // hot keys come until the end
  return backend;
}

void register_x11_shortcut(const std::string& shortcut) {
  std::optional<KeyCombo> combo = parse_shortcut(shortcut);
  Outcome registered = combo ? register_hotkey(*combo) : fail(shortcut_error(shortcut));
  if (registered) return;
  log_error("shortcut " + shortcut, registered.error());
  // The notification service may be slow to answer; the window opens once it has.
  spawn_thread("notification", [shortcut] {
    show_notification(translate("desktop.notify.chooseShortcut.title"),
                      translate("desktop.notify.chooseShortcut.text", {{"keys", shortcut}}));
    open_settings("dictation");
  });
}

Outcome swap_x11_shortcut(std::string_view old_text, const KeyCombo& next) {
  if (APP_HANDLE.is_set() && !APP_HANDLE.get().on_main_thread()) {
    // Hot keys live on the main thread: the swap runs there and this caller waits for it.
    auto [reply, answer] = make_channel<Outcome>();
    APP_HANDLE.get().run_on_main([reply = std::move(reply), old = std::string(old_text), next] {
      reply.send(swap_x11_shortcut(old, next));
    });
    std::optional<Outcome> answered = answer.recv();
    if (!answered) return fail(translate("desktop.shortcut.taken", {{"error", "the window system did not answer"}}));
    return *answered;
  }
  std::optional<KeyCombo> old = parse_shortcut(old_text);
  // An old key the layer does not hold (refused at start-up) is free already.
  if (old) (void)unregister_hotkey(*old);
  Outcome registered = register_hotkey(next);
  if (registered) return {};
  if (old) (void)register_hotkey(*old);  // best effort: it was ours a moment ago
  return fail(translate("desktop.shortcut.taken", {{"error", registered.error()}}));
}

HotkeyOutcome decide_hotkey(const HotkeyEvent& event) {
  if (event.cancel_id != 0 && event.id == event.cancel_id) {
    return {event.pressed ? std::optional(DictationCommand::Cancel) : std::nullopt, false};
  }
  if (!event.pressed) {
    bool ours = !event.shortcut_id || *event.shortcut_id == event.id;
    return {std::nullopt, ours};
  }
  uint64_t since_release = event.now_ms > event.last_release_ms ? event.now_ms - event.last_release_ms : 0;
  if (event.last_release_ms != 0 && since_release < SHORTCUT_DEBOUNCE_MS) return {};
  return {DictationCommand::Toggle, false};
}

void on_global_shortcut(uint32_t id, bool pressed) {
  State& state = app_state();
  HotkeyEvent event{.id = id,
                    .pressed = pressed,
                    .cancel_id = x11_shortcut().cancel_id(),
                    .last_release_ms = state.last_release_ms.get(),
                    .now_ms = ms_since_start()};
  if (!pressed) {
    std::string shortcut = state.settings.with([](const Settings& s) { return s.shortcut; });
    if (auto combo = parse_shortcut(shortcut)) event.shortcut_id = combo->id;
  }
  HotkeyOutcome outcome = decide_hotkey(event);
  if (outcome.record_release) state.last_release_ms.set(event.now_ms);
  if (outcome.command) send_dictation_command(*outcome.command);
}

}  // namespace qb
