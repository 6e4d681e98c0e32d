/*
 * Writes or deletes the desktop entry that starts the program at login, and carries out the stored
 * setting once. The one-time step takes the settings lock, calls set_autostart, then records in
 * the settings that it was done.
 */
#include "integration/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app/program_path.h"
#include "app/settings.h"
#include "app/state.h"
#include "base/files.h"
#include "base/log.h"

namespace qb {

std::string autostart_entry_text(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorbell\n"
         "Comment=Dictation in every app\n"
         "Exec=" + desktop_exec_program(program) + " --hidden\n"
         "Icon=quorbell\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n"
         "X-KDE-autostart-after=panel\n";
}

Outcome set_autostart(bool enable) {
  std::optional<std::string> program = own_program_path();
  if (!program) return fail("Could not find Quorbell's own program.");
  std::optional<std::string> config = user_config_dir();
  if (!config) return fail("No config folder.");
  const std::string folder = *config + "/autostart";
  const std::string entry = folder + "/" + AUTOSTART_ENTRY;
  // An entry that does not exist counts as deleted, so turning this off twice succeeds.
  if (!enable) {
    ::unlink(entry.c_str());
    return {};
  }
  if (!make_folders(folder)) return fail(std::strerror(errno));
  // Replaced atomically, so a login at the same moment never reads half an entry.
  if (!write_file_atomic(entry, autostart_entry_text(*program), 0644)) return fail(std::strerror(errno));
  return {};
}

void apply_start_at_login() {
  app_state().settings.with([](Settings& settings) {
    if (settings.start_at_login_applied) return;
    if (Outcome done = set_autostart(settings.start_at_login); !done) log_error("start at login", done.error());
    // Set after a failure as well: the error is logged and later starts do not try again. Saving
    // under the same lock keeps the flag and the file in step.
    settings.start_at_login_applied = true;
    save_settings(settings);
  });
}

}  // namespace qb
