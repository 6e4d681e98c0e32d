#pragma once
// Whether the desktop's panel is light (the tray glyph is then drawn dark), read from the
// desktop's own settings: KDE Plasma's configuration files, Cinnamon's theme name, or the
// portal's colour-scheme preference. GNOME and Unity always count as dark.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>


namespace qb {

// The last answer, stored by every redraw of the tray picture.
extern std::atomic<bool> LIGHT_PANEL;

// True for a light panel. Blocks for files, gsettings or the portal: not on the main thread.
bool detect_light_panel();

// The value of `key` in [section] of a KDE configuration file; none when the file cannot
// be read as text or has no such entry.
std::optional<std::string> kde_config_value(const std::string& path, const std::string& section,
                                            const std::string& key);
// The first value along KDE's search path: the user's folder, its kdedefaults, then each
// folder of XDG_CONFIG_DIRS (/etc/xdg when unset).
std::optional<std::string> kde_config_lookup(const std::string& file, const std::string& section,
                                             const std::string& key);

// Whether the portal's "color-scheme" says prefer light (2); false on any failure or when
// no answer comes within `limit`.
bool portal_prefers_light(std::chrono::milliseconds limit);

// Follows the portal's SettingChanged signal: after each, detects the appearance on a job
// and calls `redraw` there when the answer differs from LIGHT_PANEL. Main thread, once;
// nothing when the session bus cannot be reached.
void watch_appearance(std::function<void()> redraw);

}  // namespace qb
