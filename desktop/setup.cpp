/*
 * Brings the application up in one pass, from the stored app handle through the controller and the
 * shortcut to the settings window and the command line. A controller thread that cannot start ends
 * the setup with an error text; none means success.
 */
#include "desktop/setup.h"

#include <algorithm>
#include <memory>

#include "core/api.h"
#include "core/thread.h"
#include "core/vad.h"
#include "desktop/api_client.h"
#include "desktop/dictation_controller.h"
#include "desktop/run_events.h"
#include "desktop/settings_window.h"
#include "desktop/shortcut_backend.h"
#include "desktop/state.h"
#include "desktop/uinput.h"

namespace qb {

std::optional<std::string> setup_app(const shell::AppHandle& app, const std::vector<std::string>& args,
                                     Receiver<DictationCommand> commands) {
  APP_HANDLE.set(app);
  // A thread body is copied: the receiver travels behind a shared pointer.
  auto receiver = std::make_shared<Receiver<DictationCommand>>(std::move(commands));
  // The body moves the receiver out of the shared pointer, so it can run only once.
  if (!spawn_thread("dictation controller", [receiver] { dictation_controller(std::move(*receiver)); })) {
    return "could not start the dictation controller";
  }
  spawn_thread("voice gate", preload_voice_gate);
  create_virtual_keyboard();
  register_dictation_shortcut();
  spawn_thread("identify", [] { run_identify(api_client()); });
  // rfind from position 0 matches only at the start: one argument beginning with "--" keeps the
  // settings window closed.
  const bool quiet = std::any_of(args.begin(), args.end(),
                                 [](const std::string& arg) { return arg.rfind("--", 0) == 0; });
  if (!quiet) open_settings("account");
  handle_cli_args(args);
  return std::nullopt;
}

}  // namespace qb
