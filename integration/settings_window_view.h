#pragma once
// The settings window on a given shell: its label and size, the page address, the
// language script, the height for a monitor, and opening it. Nothing here reads the
// program's state, so tests can drive it on a shell of their own.
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "platform/shell/shell.h"

namespace qb {

inline constexpr double SETTINGS_WINDOW_WIDTH = 840;
inline constexpr double SETTINGS_WINDOW_MIN_HEIGHT = 400;
inline constexpr double SETTINGS_WINDOW_MAX_HEIGHT = 660;
inline constexpr double SETTINGS_WINDOW_MONITOR_MARGIN = 80;

// "settings.html#setup" for "setup", "settings.html#setup-allow" for "allow", else
// "settings.html#{page}".
std::string settings_page_address(std::string_view page);

// "globalThis.QRB_UI_LANG = "<code>";" with the code as a JSON string.
std::string ui_language_script(std::string_view language);

// The height a new window gets on the primary monitor: 660, or less to leave 80 pixels
// of a small monitor free, never under 400.
double initial_settings_window_height(const std::optional<shell::Monitor>& primary);

// `settings_window_height`: `h`, or less to fit the window's current monitor the same way.
double settings_window_height(const shell::Window& window, double h);

// Makes the window exactly 840 x h logical pixels and keeps it from being resized.
void fix_settings_window_size(shell::Window& window, double h);

// The window settings of a new settings window on `page`.
shell::WindowConfig settings_window_config(std::string_view page, std::string_view language, double height);

// Opens the settings window on `page`, or moves the open one there ("navigate") and
// brings it forward. Main thread only. `language` is the interface language code.
void show_settings_window_in(const shell::AppHandle& app, std::string_view page, std::string_view language);

}  // namespace qb
