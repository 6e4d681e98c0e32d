// Stand-ins for the parts of the running application that the desktop modules call, so
// their logic can be tested on its own. Each is weak: where the real one is linked in, it
// takes over. What the stand-ins were asked to do is recorded in `stand_ins()`.
#include "tests/support/desktop_stand_ins.h"

#include <glib.h>

#include <cstdlib>

#include "desktop/settings.h"
#include "desktop/state.h"

#define QB_WEAK __attribute__((weak))

namespace qb {

StandIns& stand_ins() {
  static StandIns record;
  return record;
}

void use_stand_in_state() {
  static bool installed = [] {
    auto state = std::make_unique<State>();
    state->commands = stand_ins().commands;
    install_state(std::move(state));
    APP_HANDLE.set(shell::AppHandle{});
    return true;
  }();
  (void)installed;
}

QB_WEAK bool is_wayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session && g_ascii_strcasecmp(session, "wayland") == 0;
}

QB_WEAK void start_portal_shortcut(const std::string& accelerator) {
  stand_ins().portal_shortcuts.send(accelerator);
}

QB_WEAK bool save_settings(const Settings& settings) {
  stand_ins().saved.push_back(settings);
  return true;
}

QB_WEAK void set_tray_toggle_accelerator(std::string_view accelerator) {
  stand_ins().tray_accelerators.emplace_back(accelerator);
}

QB_WEAK void open_settings(const std::string& page) { stand_ins().settings_pages.send(page); }

QB_WEAK void store_quota_state(const nlohmann::json& quota) {
  stand_ins().quota_states.push_back(quota);
}

// The application handle runs main-thread work at once: the tests run on one thread.
namespace shell {
QB_WEAK void AppHandle::run_on_main(std::function<void()> task) const { task(); }
QB_WEAK void AppHandle::post_to_main(std::function<void()> task) const { task(); }
QB_WEAK bool AppHandle::on_main_thread() const { return true; }
QB_WEAK void AppHandle::emit(std::string_view, const Json&) const {}
QB_WEAK void AppHandle::notify(std::string_view title, std::string_view body) const {
  stand_ins().shell_notifications.send({std::string(title), std::string(body)});
}
}  // namespace shell

}  // namespace qb
