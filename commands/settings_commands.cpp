/*
 * Reads, checks, applies and stores settings changes, and serves the setup and window commands
 * next to them. change_settings works in a fixed order: the JSON patch becomes typed optionals,
 * these are checked against the current settings, the autostart entry and the shortcut are changed
 * on the desktop, and only then is the patch merged into the live settings and saved. The desktop
 * steps go through the functions of a SettingsDesktop, so the same order can run with others in
 * their place. setup_finish writes to the same live settings directly.
 */
#include "commands/settings_commands.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

#include "app/desktop_session.h"
#include "app/i18n.h"
#include "app/state.h"
#include "base/lib.h"
#include "integration/autostart.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"
#include "integration/settings_window_view.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/shortcut/shortcut_text.h"
#include "integration/tray.h"

namespace qb {
namespace {

// Counted in bytes: an id of 511 is accepted, one of 512 makes the whole choice unusable. A label
// over its own limit is only cut.
constexpr size_t kMaxMicIdBytes = 511;
constexpr size_t kMaxMicLabelChars = 200;
// A window this close to its wanted size (logical pixels) is left as it is.
constexpr double kSizeTolerance = 1.5;

// None stands for an absent key and for a value of the wrong type alike, so a malformed entry is
// skipped without failing the patch. T must be bool or std::string, because anything but bool
// takes the string branch.
template <class T>
std::optional<T> member_of_type(const shell::Json& patch, const char* key) {
  auto found = patch.find(key);
  if (found == patch.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!found->is_boolean()) return std::nullopt;
  } else {
    if (!found->is_string()) return std::nullopt;
  }
  return found->get<T>();
}

// The first `count` characters of a well-formed UTF-8 text.
std::string first_characters(const std::string& text, size_t count) {
  // A byte offset that moves on by whole characters, so the cut cannot split one: with a count of
  // 2, "aéb" ends at byte 3 and keeps "aé".
  size_t end = 0;
  for (size_t taken = 0; taken < count && end < text.size(); ++taken) {
    std::optional<Utf8Char> c = decode_utf8(text, end);
    if (!c) break;
    end += c->length;
  }
  return text.substr(0, end);
}

// Compares parsed combinations rather than texts, so two spellings that parse alike count as the
// same keys.
bool same_combination(const KeyCombo& a, const KeyCombo& b) { return a.modifiers == b.modifiers && a.key == b.key; }

std::string already_bound(const char* action_key) {
  return translate("settings.shortcuts.alreadyBound", {{"action", translate(action_key)}});
}

}  // namespace

// Needs a non-empty string id within the limit; a label that is missing or not a string only
// becomes empty. None leaves the stored microphone alone, so a null in the patch does not clear
// it.
std::optional<MicChoice> read_mic_choice(const shell::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxMicIdBytes) return std::nullopt;
  auto label = value.find("label");
  std::string shown = label != value.end() && label->is_string()
                          ? first_characters(label->get_ref<const std::string&>(), kMaxMicLabelChars)
                          : "";
  return MicChoice{text, std::move(shown)};
}

SettingsPatch read_settings_patch(const shell::Json& patch) {
  SettingsPatch read;
  // Anything but an object reads as an empty patch; change_settings then changes nothing, but
  // still saves and answers the settings.
  if (!patch.is_object()) return read;
  read.sounds = member_of_type<bool>(patch, "sounds");
  read.copy_to_clipboard = member_of_type<bool>(patch, "copy_to_clipboard");
  if (auto mic = patch.find("mic"); mic != patch.end()) read.mic = read_mic_choice(*mic);
  read.cancel_shortcut = member_of_type<std::string>(patch, "cancel_shortcut");
  read.start_at_login = member_of_type<bool>(patch, "start_at_login");
  read.language = member_of_type<std::string>(patch, "language");
  read.shortcut = member_of_type<std::string>(patch, "shortcut");
  return read;
}

// Checks the form only, not whether the language exists: "de" and "fil" pass, "DE", "en-US" and an
// empty text do not. The word unknown is longer than three letters and needs its own test.
bool is_dictation_language(std::string_view language) {
  if (language == "unknown") return true;
  if (language.size() < 2 || language.size() > 3) return false;
  for (char c : language) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

Outcome check_settings_patch(const SettingsPatch& patch, const Settings& current, bool shortcut_changeable) {
  if (patch.cancel_shortcut) {
    std::optional<KeyCombo> cancel = parse_shortcut(*patch.cancel_shortcut);
    if (!cancel) return fail(shortcut_error(*patch.cancel_shortcut));
    std::optional<KeyCombo> shortcut = parse_shortcut(current.shortcut);
    // A stored shortcut that does not parse cannot clash, so it does not block the change.
    if (shortcut && same_combination(*cancel, *shortcut)) return fail(already_bound("popup.shortcuts.startStop"));
  }
  if (patch.language && !is_dictation_language(*patch.language)) return fail("Unknown language.");
  if (patch.shortcut) {
    // Comes before parsing, so where the key cannot be changed even a valid one gets this message.
    if (!shortcut_changeable) return fail(translate("desktop.shortcut.wayland"));
    std::optional<KeyCombo> shortcut = parse_shortcut(*patch.shortcut);
    if (!shortcut) return fail(shortcut_error(*patch.shortcut));
    // Compares with the cancel key that will hold after the patch: the new one if the patch has
    // it, otherwise the stored one.
    std::optional<KeyCombo> cancel = parse_shortcut(patch.cancel_shortcut.value_or(current.cancel_shortcut));
    if (cancel && same_combination(*shortcut, *cancel)) return fail(already_bound("common.cancel"));
  }
  return {};
}

void apply_settings_patch(const SettingsPatch& patch, Settings& settings) {
  if (patch.sounds) settings.sounds = *patch.sounds;
  if (patch.copy_to_clipboard) settings.copy_to_clipboard = *patch.copy_to_clipboard;
  if (patch.mic) settings.mic = *patch.mic;
  if (patch.cancel_shortcut) settings.cancel_shortcut = *patch.cancel_shortcut;
  if (patch.start_at_login) {
    settings.start_at_login = *patch.start_at_login;
    // Set for both values, so switching autostart off is recorded as applied too.
    settings.start_at_login_applied = true;
  }
  if (patch.language) settings.language = *patch.language;
  if (patch.shortcut) settings.shortcut = *patch.shortcut;
}

// Binds the steps of change_settings to the running program. The session and backend checks are
// passed as functions, so they are asked at each change and not when this is built.
SettingsDesktop process_settings_desktop() {
  return {.wayland = is_wayland,
          .shortcut_backend = shortcut_backend,
          .set_autostart = set_autostart,
          .change_shortcut = [](std::string_view current,
                                std::string_view next) { return dictation_shortcut().change_shortcut(current, next); },
          .save_settings = save_settings,
          .show_tray_accelerator = set_tray_toggle_accelerator};
}

CommandResult change_settings(const SettingsDesktop& desktop, const shell::Json& patch_value) {
  const SettingsPatch patch = read_settings_patch(patch_value);
  State& state = app_state();
  // A snapshot for the checks and for naming the old shortcut; the merge below does not start from
  // it.
  const Settings current = state.settings.get();
  // On Wayland only GNOME's and KDE's own tools take a new key; the portal's is changed in
  // the desktop's settings.
  const ShortcutBackend backend = desktop.shortcut_backend();
  const bool shortcut_changeable =
      !desktop.wayland() || backend == ShortcutBackend::Gnome || backend == ShortcutBackend::Kde;
  if (Outcome checked = check_settings_patch(patch, current, shortcut_changeable); !checked) {
    return fail(checked.error());
  }
  // The desktop steps come before the merge, so when one of them is refused, neither the live nor
  // the saved settings take the patch.
  if (patch.start_at_login) {
    if (Outcome entry = desktop.set_autostart(*patch.start_at_login); !entry) return fail(entry.error());
  }
  if (patch.shortcut) {
    if (Outcome registered = desktop.change_shortcut(current.shortcut, *patch.shortcut); !registered) {
      return fail(registered.error());
    }
  }
  // Only the patched keys are stored, on the settings as they are now: a change another
  // thread made meanwhile stays.
  bool saved = false;
  Settings changed = state.settings.with([&](Settings& live) {
    Settings next = live;
    apply_settings_patch(patch, next);
    saved = desktop.save_settings(next);
    // The live settings take the patch even when saving failed, which keeps them in step with the
    // autostart entry and shortcut already changed above.
    live = next;
    return next;
  });
  // Done before the save is judged, because the new shortcut is already registered and live by
  // now.
  if (patch.shortcut) desktop.show_tray_accelerator(*patch.shortcut);
  if (!saved) return fail(SETTINGS_NOT_SAVED);
  return JsonText{settings_to_compact_json(changed)};
}

CommandResult settings_get(const CommandCall&) {
  return JsonText{settings_to_compact_json(app_state().settings.get())};
}

CommandResult settings_set(const CommandCall& call) {
  CommandArgs args = call.read_args();
  shell::Json patch = args.value("patch");
  if (!args) return args.failure();
  return change_settings(process_settings_desktop(), patch);
}

CommandResult startup_state(const CommandCall&) {
  // This is the stored choice; the desktop's autostart entry itself is not looked at.
  bool on = app_state().settings.with([](const Settings& s) { return s.start_at_login; });
  return json_answer({{"blocked", false}, {"on", on}});
}

CommandResult setup_finish(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::string then = args.string("then");
  if (!args) return args.failure();
  State& state = app_state();
  // Setup is marked done before the page's next step is considered, so the mark holds on both
  // paths.
  bool saved = state.settings.with([](Settings& s) {
    s.setup_done = true;
    return save_settings(s);
  });
  if (then == "settings") {
    open_settings("account");
  } else {
    std::string shortcut;
    // The call stands to the left of && so that it runs even when the first save failed; both
    // saves must succeed for saved to stay true.
    saved = state.settings.with([&](Settings& s) {
      s.close_hint_shown = true;
      shortcut = s.shortcut;
      return save_settings(s);
    }) && saved;
    // This command runs on a thread of its own, so closing the window is handed to the main
    // thread. The window is looked up there, as it may be gone by then.
    APP_HANDLE.get().run_on_main([] {
      if (shell::Window* window = settings_window()) window->close();
    });
    show_notification(translate("desktop.notify.ready"), next_steps_text(shortcut));
  }
  // Reported last, so a failed save does not keep the next window or the notification from the
  // user.
  if (!saved) return fail(SETTINGS_NOT_SAVED);
  return null_answer();
}

CommandResult window_mode(const CommandCall& call) {
  CommandArgs args = call.read_args();
  (void)args.string("mode");  // required, but every mode gives the same size
  if (!args) return args.failure();
  shell::Window* window = APP_HANDLE.get().window(call.window_label);
  if (!window) return fail("the calling view is not a window of its own");
  const double height = settings_window_height(*window, SETTINGS_WINDOW_MAX_HEIGHT);
  auto [width_now, height_now] = window->inner_size();
  // Both sides must be close enough: if the width fits and the wanted height is 600, a height of
  // 601 is left alone and 602 is corrected.
  if (std::abs(width_now - SETTINGS_WINDOW_WIDTH) < kSizeTolerance && std::abs(height_now - height) < kSizeTolerance) {
    return null_answer();
  }
  fix_settings_window_size(*window, height);
  return null_answer();
}

}  // namespace qb
