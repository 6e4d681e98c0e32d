/*
 * Brings the program up in a fixed order: background threads, tray, virtual keyboard and shortcut,
 * then the window and the flags. A thread that cannot start or a tray that cannot be built returns
 * its error at once, and the later steps do not run. The controller's thread is started with the
 * command receiver before the flags are acted on.
 */
#include "program/setup.h"

#include <algorithm>
#include <memory>

#include "app/api_client.h"
#include "app/state.h"
#include "audio/vad.h"
#include "base/thread.h"
#include "client/api.h"
#include "dictation/dictation_controller.h"
#include "insertion/uinput.h"
#include "integration/autostart.h"
#include "integration/settings_window.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/tray.h"
#include "program/run_events.h"

namespace qb {

Outcome setup_app(const shell::AppHandle& app, const std::vector<std::string>& args,
                                     Receiver<DictationCommand> commands) {
  // Set first, because end_program() takes an unset handle for a start with nothing to wind up and
  // ends the process at once.
  APP_HANDLE.set(app);
  // A thread body is copied: the receiver travels behind a shared pointer.
  auto receiver = std::make_shared<Receiver<DictationCommand>>(std::move(commands));
  if (!spawn_resident_thread("dictation controller", [receiver] { dictation_controller(std::move(*receiver)); })) {
    return fail("could not start the dictation controller");
  }
  if (!spawn_thread("voice gate", preload_voice_gate)) return fail("could not start the voice gate");
  if (!spawn_thread("start at login", apply_start_at_login)) return fail("could not start the start-at-login step");
  if (!spawn_thread("identify", [] { run_identify(api_client()); })) {
    return fail("could not start the device identification");
  }
  if (Outcome tray = build_tray(app); !tray) return tray;
  create_virtual_keyboard();
  register_dictation_shortcut(set_tray_toggle_accelerator);
  // Any argument beginning with "--" counts, even an unknown one: `--toggle` opens no window here.
  const bool quiet = std::any_of(args.begin(), args.end(),
                                 [](const std::string& arg) { return arg.rfind("--", 0) == 0; });
  if (!quiet) open_settings("account");
  handle_cli_args(args);
  return {};
}

}  // namespace qb
