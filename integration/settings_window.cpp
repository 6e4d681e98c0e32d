/*
 * Settles the page on the caller's thread, then hands the window work to the main thread. No
 * window pointer is kept: the window is looked up by its label each time.
 */
#include "integration/settings_window.h"

#include "app/i18n.h"
#include "app/state.h"
#include "integration/settings_window_view.h"

namespace qb {

void open_settings(const std::string& page) {
  std::string target = page;
  if (target == "account") {
    bool setup_done = app_state().settings.with([](const Settings& settings) { return settings.setup_done; });
    if (!setup_done) target = "setup";
  }
  APP_HANDLE.get().run_on_main([target] { show_settings_window(target); });
}

void show_settings_window(const std::string& page) { show_settings_window_in(APP_HANDLE.get(), page, ui_language()); }

shell::Window* settings_window() { return APP_HANDLE.get().window(SETTINGS_WINDOW_LABEL); }

}  // namespace qb
