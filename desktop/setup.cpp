#include "desktop/setup.h"

#include <algorithm>

#include "core/thread.h"
#include "core/vad.h"
#include "desktop/run_events.h"
#include "desktop/settings_window.h"
#include "desktop/shortcut_backend.h"
#include "desktop/state.h"

namespace qb {
namespace {

// Held until the dictation controller takes it, so commands sent meanwhile wait in the
// channel instead of being dropped.
Receiver<DictationCommand> g_commands;

}  // namespace

std::optional<std::string> setup_app(const shell::AppHandle& app, const std::vector<std::string>& args,
                                     Receiver<DictationCommand> commands) {
  APP_HANDLE.set(app);
  g_commands = std::move(commands);
  spawn_thread("voice gate", preload_voice_gate);
  register_dictation_shortcut();
  const bool quiet = std::any_of(args.begin(), args.end(),
                                 [](const std::string& arg) { return arg.rfind("--", 0) == 0; });
  if (!quiet) open_settings("account");
  handle_cli_args(args);
  return std::nullopt;
}

}  // namespace qb
