#pragma once
// The "--report-uninstall" run: tells the service this installation goes away, forgets the
// device id and takes the program's traces out of the desktop. No shell, no state.
#include <functional>
#include <string>

#include "app/settings.h"
#include "base/expected.h"

namespace qb {

// What the run reaches. The process's own is process_uninstall_steps(); tests record what is
// asked of theirs.
struct UninstallSteps {
  std::function<Expected<Settings>()> read_settings;  // as stored, repairing nothing
  std::function<Outcome(const std::string& device_id)> send_report;
  std::function<bool(const Settings&)> save_settings;
  std::function<Outcome()> remove_gnome_keybindings;
  std::function<Outcome()> remove_launchers;
  std::function<Outcome(bool enable)> set_autostart;
};
UninstallSteps process_uninstall_steps();

// When settings.json is usable and holds a 36-byte device id: reports, logs the outcome and
// saves the settings with the device id emptied, whatever the outcome. An unusable file is
// neither reported nor written. Then, every time, the GNOME keybindings, the KDE launchers
// and the start-at-login entry go, in that order; no failure is reported.
void report_uninstall(const UninstallSteps& steps);

}  // namespace qb
