#pragma once
// The page commands that tell the pages about the program and the desktop, open web pages
// and system settings, and give the fixed answers of other systems' commands on Linux.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"

namespace qb {

// The first of "budgie", "cinnamon", "xfce", "mate", "gnome", "kde" in the lower-cased
// XDG_CURRENT_DESKTOP text; "other" when none is in it.
std::string desktop_word(std::string_view current_desktop);

// The distribution family of the system whose root folder is `root` ("/" for this one), from
// the "id=" and "id_like=" lines of its etc/os-release: "fedora", "debian", "arch", "suse",
// or "" for any other and when the file cannot be read.
std::string os_release_family(const std::filesystem::path& root);

// Whether a status-notifier watcher owns its name on the session bus, asked through gdbus;
// true when gdbus cannot be run. Waits for gdbus (at most 10 s).
bool tray_watcher_present();

// Whether one of the two GNOME Shell extensions that show tray icons is installed for the
// system whose root folder is `root`, or in `home`'s own extension folder.
bool tray_extension_installed(const std::filesystem::path& root, std::string_view home);

// The answer of open_system_settings for a "which": its address, or none for an unknown one.
std::optional<std::string> system_settings_address(std::string_view which);

CommandResult app_info(const CommandCall& call);
// Runs gdbus and gsettings: not on the main thread.
CommandResult setup_info(const CommandCall& call);
CommandResult open_system_settings(const CommandCall& call);
CommandResult open_help(const CommandCall& call);
CommandResult open_admin(const CommandCall& call);
CommandResult system_mic_status(const CommandCall& call);
CommandResult system_mic_request(const CommandCall& call);
CommandResult mac_access(const CommandCall& call);
CommandResult mac_front_app(const CommandCall& call);
CommandResult mac_front_setup(const CommandCall& call);

}  // namespace qb
