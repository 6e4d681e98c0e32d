#pragma once
// What the stand-ins of the running application were asked to do (see the .cpp).
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/channel.h"
#include "desktop/dictation_command.h"
#include "desktop/settings.h"
#include "desktop/state.h"

namespace qb {

struct StandIns {
  std::vector<Settings> saved;
  std::vector<std::string> tray_accelerators;
  std::vector<nlohmann::json> quota_states;
  Sender<DictationCommand> commands;
  Receiver<DictationCommand> command_log;
  Sender<std::string> settings_pages;
  Receiver<std::string> settings_page_log;
  Sender<std::string> portal_shortcuts;
  Receiver<std::string> portal_shortcut_log;
  Sender<std::pair<std::string, std::string>> shell_notifications;
  Receiver<std::pair<std::string, std::string>> shell_notification_log;

  StandIns() {
    auto [tx, rx] = make_channel<DictationCommand>();
    commands = tx;
    command_log = std::move(rx);
    auto [ptx, prx] = make_channel<std::string>();
    settings_pages = ptx;
    settings_page_log = std::move(prx);
    auto [stx, srx] = make_channel<std::string>();
    portal_shortcuts = stx;
    portal_shortcut_log = std::move(srx);
    auto [ntx, nrx] = make_channel<std::pair<std::string, std::string>>();
    shell_notifications = ntx;
    shell_notification_log = std::move(nrx);
  }
};

StandIns& stand_ins();

// Installs a fresh State (its command channel feeds `command_log`) and an application
// handle whose main-thread work runs at once. Once per test program.
void use_stand_in_state();

}  // namespace qb
