/*
 * Opens the settings window at a height that fits the monitor, or sends the open one to another
 * page. The height is first estimated from the primary monitor, because the window's own monitor
 * is known only once it exists, and is corrected after creation if that one is smaller.
 */
#include "integration/settings_window_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"

namespace qb {
namespace {

// The height that fits a monitor of H physical pixels at scale s: H / s - 80, at least 400.
double fitting_height(const shell::Monitor& monitor) {
  // 1080 pixels at scale 2 give 540 - 80 = 460; 768 at scale 2 give 304, raised to 400.
  return std::max(SETTINGS_WINDOW_MIN_HEIGHT, monitor.height_px / monitor.scale - SETTINGS_WINDOW_MONITOR_MARGIN);
}

}  // namespace

std::string settings_page_address(std::string_view page) {
  if (page == "setup") return "settings.html#setup";
  if (page == "allow") return "settings.html#setup-allow";
  return "settings.html#" + std::string(page);
}

std::string ui_language_script(std::string_view language) {
  // Dumping as JSON escapes quotes and backslashes, and the replace handler substitutes invalid
  // UTF-8 instead of throwing.
  return "globalThis.QRB_UI_LANG = " +
         shell::Json(std::string(language)).dump(-1, ' ', false, shell::Json::error_handler_t::replace) + ";";
}

double initial_settings_window_height(const std::optional<shell::Monitor>& primary) {
  // A scale of zero or less cannot be divided by, so it counts as no monitor.
  if (!primary || primary->scale <= 0) return SETTINGS_WINDOW_MAX_HEIGHT;
  return std::min(SETTINGS_WINDOW_MAX_HEIGHT, fitting_height(*primary));
}

double settings_window_height(const shell::Window& window, double h) {
  std::optional<shell::Monitor> monitor = window.current_monitor();
  if (!monitor || monitor->scale <= 0) return h;
  return std::min(h, fitting_height(*monitor));
}

// The old limits go first, since an equal minimum and maximum would hold the window at its former
// height.
void fix_settings_window_size(shell::Window& window, double h) {
  window.set_resizable(true);
  window.set_min_size(std::nullopt);
  window.set_max_size(std::nullopt);
  window.set_size(SETTINGS_WINDOW_WIDTH, h);
  window.set_min_size(std::pair{SETTINGS_WINDOW_WIDTH, h});
  window.set_max_size(std::pair{SETTINGS_WINDOW_WIDTH, h});
  window.set_resizable(false);
}

shell::WindowConfig settings_window_config(std::string_view page, std::string_view language, double height) {
  shell::WindowConfig config;
  config.label = SETTINGS_WINDOW_LABEL;
  config.url = settings_page_address(page);
  config.title = "Quorbell";
  config.init_scripts = {ui_language_script(language)};
  config.width = SETTINGS_WINDOW_WIDTH;
  config.height = height;
  config.min_size = config.max_size = std::pair{SETTINGS_WINDOW_WIDTH, height};
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.center = true;
  return config;
}

void show_settings_window_in(const shell::AppHandle& app, std::string_view page, std::string_view language) {
  // An open window keeps its size and language; only its page changes.
  if (shell::Window* window = app.window(SETTINGS_WINDOW_LABEL)) {
    window->emit("navigate", shell::Json(std::string(page)));
    window->unminimize();
    window->show();
    window->focus();
    return;
  }
  const double h0 = initial_settings_window_height(app.primary_monitor());
  shell::WindowConfig config = settings_window_config(page, language, h0);
  Expected<shell::Window*> window = app.create_window(config);
  if (!window) {
    log_error("settings window", window.error());
    return;
  }
  // Never more than h0. With h0 = 660 and a window that lands on 1080 pixels at scale 2, h1 is
  // 460, so it is shrunk and centred again.
  const double h1 = settings_window_height(**window, h0);
  if (h0 > h1) {
    fix_settings_window_size(**window, h1);
    (*window)->center();
  }
}

}  // namespace qb
