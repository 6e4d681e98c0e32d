/*
 * Runs the uninstall as a list of replaceable steps: one function binds the real ones, the other
 * calls whichever set it is given. The settings are read first because the report needs their
 * device id, and the desktop clean-up runs whatever came before.
 */
#include "program/uninstall_report.h"

#include "app/build_config.h"
#include "base/log.h"
#include "client/api.h"
#include "integration/autostart.h"
#include "integration/shortcut/gnome_shortcut.h"
#include "integration/shortcut/kde_shortcut.h"

namespace qb {

UninstallSteps process_uninstall_steps() {
  return {.read_settings = [] { return read_stored_settings(settings_path()); },
          .send_report =
              [](const std::string& device_id) {
                // This run ends before main() installs a state, so the client is built here from
                // the id passed in.
                ApiClient client;
                client.base = api_base();
                client.ext_version = APP_VERSION;
                client.device_id = device_id;
                return send_uninstall_report(client);
              },
          .save_settings = save_settings,
          .remove_gnome_keybindings = gnome_remove_keybindings,
          .remove_launchers = [] { return remove_launchers(); },
          .set_autostart = set_autostart};
}

void report_uninstall(const UninstallSteps& steps) {
  Expected<Settings> settings = steps.read_settings();
  // An id already emptied by an earlier run fails this test, so nothing is reported or saved
  // again.
  if (settings && settings->device_id.size() == 36) {
    Outcome reported = steps.send_report(settings->device_id);
    log_line(reported ? "[quorbell] uninstall reported" : "[quorbell] uninstall not reported: " + reported.error());
    // Emptied only after the report has used it; load_start_values() replaces an id of any length
    // but 36.
    settings->device_id.clear();
    (void)steps.save_settings(*settings);  // logged there; the removal goes on
  }
  (void)steps.remove_gnome_keybindings();
  (void)steps.remove_launchers();
  (void)steps.set_autostart(false);
}

}  // namespace qb
