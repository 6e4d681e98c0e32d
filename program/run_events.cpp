/*
 * Decides what the program does when a window closes, an exit is requested or a command line
 * arrives. Exit requests are settled first, and only the destruction of the settings window goes
 * on to the hint that the program still runs. Flags from a second start pass through the same loop
 * that setup_app() uses for the first.
 */
#include "program/run_events.h"

#include "app/i18n.h"
#include "app/state.h"
#include "base/thread.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"
#include "integration/settings_window_view.h"

namespace qb {

void on_run_event(shell::ExitRequested* exit, const shell::WindowDestroyed* destroyed) {
  if (exit) {
    if (!exit->code) exit->prevent = true;  // the last window closed: stay in the tray
    return;
  }
  if (!destroyed || destroyed->label != SETTINGS_WINDOW_LABEL) return;
  // Testing, setting and saving the flag in one access lets the hint through once; later closes
  // get no value and stop below. The shortcut is copied out for the thread.
  std::optional<std::string> shortcut = app_state().settings.with(
      [](Settings& settings) -> std::optional<std::string> {
        if (settings.close_hint_shown) return std::nullopt;
        settings.close_hint_shown = true;
        save_settings(settings);
        return settings.shortcut;
      });
  if (!shortcut) return;
  // The texts may ask gsettings and the notification service: not on the main thread.
  spawn_thread("notification", [text = *shortcut] {
    show_notification(translate("desktop.notify.stillRunning"), next_steps_text(text));
  });
}

void on_second_instance(const std::vector<std::string>& args, const std::string&) {
  // The program path counts as one entry, so a bare second start has size 1.
  if (args.size() <= 1) {
    open_settings("account");
    return;
  }
  handle_cli_args(std::vector<std::string>(args.begin() + 1, args.end()));
}

void handle_cli_args(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--settings") {
      open_settings("dictation");
    } else if (arg == "--toggle") {
      send_dictation_command(DictationCommand::Toggle);
    } else if (arg == "--cancel") {
      send_dictation_command(DictationCommand::Cancel);
    }
  }
}

}  // namespace qb
