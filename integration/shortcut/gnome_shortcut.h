#pragma once
// GNOME custom keybindings that start the program with "--toggle" or "--cancel", kept in
// GNOME's settings through the gsettings tool. Every call here runs gsettings and waits
// for it: call them off the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qb {

class DesktopToolShortcut;

inline constexpr std::string_view MEDIA_KEYS_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view KEYBINDING_SCHEMA =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view TOGGLE_KEYBINDING_PATH =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quorbell/";
inline constexpr std::string_view CANCEL_KEYBINDING_PATH =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quorbell-cancel/";

// Runs gsettings with the arguments; its trimmed output.
Expected<std::string> run_gsettings(const std::vector<std::string>& args);

// GVariant text form of strings and string lists, as gsettings reads and prints them.
std::string gsettings_quote(std::string_view text);
std::string gsettings_unquote(std::string_view text);
std::vector<std::string> parse_gsettings_list(std::string_view printout);
std::string format_gsettings_list(const std::vector<std::string>& items);

// Sets "name", "command" or "binding" of one keybinding.
Outcome gsettings_set_key(std::string_view path, std::string_view key, std::string_view value);

// The current binding of the toggle keybinding, unquoted.
Expected<std::string> gnome_toggle_binding();

// The command of a keybinding: the program in apostrophes, a blank, the argument.
std::string launcher_command(std::string_view argument);

struct GnomeInstall {
  enum class Status { Installed, ProbeFailed, Failed };
  Status status = Status::ProbeFailed;
  std::optional<std::string> adopt;  // Installed: the user's own binding, as a shortcut text
  std::string error;                 // Failed
};
// Writes both keybindings for the stored shortcut (keeping a binding the user already made).
GnomeInstall install_gnome_keybindings(std::string_view shortcut);

// The settings command's change of the dictation shortcut.
Outcome gnome_set_shortcut(std::string_view accelerator);

// Binds the stored cancel key to the cancel keybinding (armed) or unbinds it.
void gnome_arm_cancel_key(bool armed);

// Takes both keybindings out of GNOME's list and resets them.
Outcome gnome_remove_keybindings();

// The GNOME backend of the dictation shortcut: the cancel key and a changed shortcut go to
// the keybindings above. Never destroyed: threads may reach it until the process ends.
DesktopToolShortcut& gnome_shortcut();

}  // namespace qb
