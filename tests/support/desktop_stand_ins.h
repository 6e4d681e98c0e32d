#pragma once
// What the stand-ins of the running application were asked to do (see the .cpp).
#include <string>
#include <vector>

#include "core/channel.h"
#include "desktop/dictation_command.h"
#include "desktop/settings.h"
#include "desktop/state.h"
#include "tests/support/recording_app.h"

namespace qb {

struct StandIns {
  std::vector<Settings> saved;
  std::vector<std::string> tray_accelerators;
  Sender<DictationCommand> commands;
  Receiver<DictationCommand> command_log;
  Sender<std::string> portal_shortcuts;
  Receiver<std::string> portal_shortcut_log;

  StandIns() {
    auto [tx, rx] = make_channel<DictationCommand>();
    commands = tx;
    command_log = std::move(rx);
    auto [stx, srx] = make_channel<std::string>();
    portal_shortcuts = stx;
    portal_shortcut_log = std::move(srx);
  }
};

StandIns& stand_ins();

// The shell behind the handle that use_stand_in_state() installs.
test::RecordingApp& recording_app();

// Installs a fresh State (its command channel feeds `command_log`) and an application
// handle on recording_app(), whose main-thread work runs at once. Once per test program.
void use_stand_in_state();

}  // namespace qb
