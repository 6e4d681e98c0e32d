// Stand-ins for the parts of the running application that the desktop modules call, so
// their logic can be tested on its own. Each is weak: where the real one is linked in, it
// takes over. What the stand-ins were asked to do is recorded in `stand_ins()`.
#include "tests/support/desktop_stand_ins.h"

#include "desktop/settings.h"
#include "desktop/state.h"

#define QB_WEAK __attribute__((weak))

namespace qb {

StandIns& stand_ins() {
  static StandIns record;
  return record;
}

namespace {

const std::shared_ptr<test::RecordingApp>& shared_recording_app() {
  static const auto app = std::make_shared<test::RecordingApp>();
  return app;
}

}  // namespace

test::RecordingApp& recording_app() { return *shared_recording_app(); }

void use_stand_in_state() {
  static bool installed = [] {
    auto state = std::make_unique<State>();
    state->commands = stand_ins().commands;
    install_state(std::move(state));
    APP_HANDLE.set(shell::AppHandle(shared_recording_app()));
    return true;
  }();
  (void)installed;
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

}  // namespace qb
