#pragma once
// The page commands that read and change the settings: settings_get, settings_set,
// startup_state, setup_finish and window_mode.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "base/expected.h"
#include "commands/command.h"
#include "integration/shortcut/dictation_shortcut.h"

namespace qb {

// Answered when settings.json could not be written: the change holds for this run only.
inline constexpr const char* SETTINGS_NOT_SAVED = "Your settings could not be saved.";

// The keys of a settings patch that settings_set reads, each none when absent or not of its
// JSON type ("mic" is read whatever its value: anything but a usable choice clears it).
struct SettingsPatch {
  std::optional<bool> sounds;
  std::optional<bool> copy_to_clipboard;
  std::optional<std::optional<MicChoice>> mic;
  std::optional<std::string> cancel_shortcut;
  std::optional<bool> start_at_login;
  std::optional<std::string> language;
  std::optional<std::string> shortcut;
};
// Every key counts as absent when the patch is not an object.
SettingsPatch read_settings_patch(const shell::Json& patch);

// A chosen microphone from a patch: an object whose "id" is a text of 1 to 511 bytes, with
// the first 200 characters of its "label" (empty when that is no text); else none.
std::optional<MicChoice> read_mic_choice(const shell::Json& value);

// "unknown", or 2 or 3 letters a-z.
bool is_dictation_language(std::string_view language);

// The checks that need no desktop, in the order the keys apply: the cancel key parses and
// differs from the current shortcut; the language is one; the shortcut may be changed here,
// parses and differs from the cancel key (the new one when the patch has one). The first
// failure's text.
Outcome check_settings_patch(const SettingsPatch& patch, const Settings& current, bool shortcut_changeable);

// Stores the patch's keys in `settings`; a start-at-login choice also counts as applied.
void apply_settings_patch(const SettingsPatch& patch, Settings& settings);

// What settings_set reaches beyond the state. The process's own is process_settings_desktop();
// tests record what is asked of theirs.
struct SettingsDesktop {
  std::function<bool()> wayland;
  std::function<ShortcutBackend()> shortcut_backend;
  std::function<Outcome(bool enable)> set_autostart;
  // Registers the dictation shortcut `next` in place of `current` with the desktop.
  std::function<Outcome(std::string_view current, std::string_view next)> change_shortcut;
  std::function<bool(const Settings&)> save_settings;
  std::function<void(std::string_view accelerator)> show_tray_accelerator;
};
SettingsDesktop process_settings_desktop();

// settings_set: checks the patch, then makes the desktop changes it needs (start at login,
// the shortcut), then stores the patched keys in the current settings and saves them, all
// under one hold of the lock; the new settings. Waits for desktop tools: never on the main
// thread, and one call at a time.
CommandResult change_settings(const SettingsDesktop& desktop, const shell::Json& patch);

CommandResult settings_get(const CommandCall& call);
CommandResult settings_set(const CommandCall& call);
CommandResult startup_state(const CommandCall& call);
// Waits for the notification service and gsettings: not on the main thread.
CommandResult setup_finish(const CommandCall& call);
// Main thread: the calling window's size.
CommandResult window_mode(const CommandCall& call);

}  // namespace qb
