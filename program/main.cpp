// The full program's entry: chooses the run, prepares the state and runs the shell, then ends
// the process once its background jobs are done. The `quorbell` launcher (launcher.cpp)
// becomes this program for every start that is more than a hand-over to a running instance.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/embedded_assets.h"
#include "app/program_path.h"
#include "app/state.h"
#include "base/channel.h"
#include "base/process_end.h"
#include "base/thread.h"
#include "commands/dispatcher.h"
#include "mic/finder_test_run.h"
#include "program/ending.h"
#include "program/full_program.h"
#include "program/run_events.h"
#include "program/run_kind.h"
#include "program/setup.h"
#include "program/start_failure.h"
#include "program/startup.h"
#include "program/uninstall_report.h"

namespace {

constexpr size_t kContextStack = 8u << 20;

// Takes the launcher's path out of the environment, before any thread could read it.
void adopt_launcher_path() {
  const char* launcher = std::getenv(qb::LAUNCHER_PATH_VARIABLE);
  if (!launcher) return;
  qb::set_launcher_path(launcher);
  ::unsetenv(qb::LAUNCHER_PATH_VARIABLE);
}

// Chooses the run and runs it to its end; the exit code.
int run(int argc, char** argv) {
  using namespace qb;
  adopt_launcher_path();
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> argv_list(argv, argv + argc);
  const std::vector<std::string> args(argv_list.begin() + 1, argv_list.end());

  switch (choose_run(args)) {
    case RunKind::UninstallReport:
      report_uninstall(process_uninstall_steps());
      return 0;
    case RunKind::MicFindTest:
      return mic_find_test(mic_find_test_seconds(args.size() > 1 ? std::optional(args[1]) : std::nullopt));
    case RunKind::Ordinary:
      break;
  }

  auto [commands, receiver] = make_channel<DictationCommand>();
  Expected<StartValues> values = load_start_values();
  if (!values) return fail_start(values.error());

  auto state = std::make_unique<State>();
  state->commands = std::move(commands);
  state->started = std::chrono::steady_clock::now();
  state->settings.set(std::move(values->settings));
  state->session.set(std::move(values->session));
  install_state(std::move(state));

  std::optional<shell::AppContext> context;
  {
    Thread builder("app context", [&] { context = build_app_context(EMBEDDED_ASSETS); }, kContextStack);
    if (!builder.started()) return fail_start("unable to create thread with 8MiB stack");
  }
  if (!context) return fail_start(std::string(START_FAILED) + "the application context could not be built");

  auto commands_for_setup = std::make_shared<Receiver<DictationCommand>>(std::move(receiver));
  shell::ShellConfig config;
  config.context = std::move(*context);
  config.invoke = invoke_handler;
  config.setup = [args, commands_for_setup](const shell::AppHandle& app) {
    return setup_app(app, args, std::move(*commands_for_setup));
  };
  config.on_run_event = on_run_event;
  config.on_second_instance = on_second_instance;
  config.on_end_signal = on_end_signal;

  shell::RunResult result = shell::run(std::move(config), argv_list);
  if (!result.start_error.empty()) return fail_start(std::string(START_FAILED) + result.start_error);
  end_program(result.exit_code);
}

}  // namespace

int main(int argc, char** argv) { qb::end_process(run(argc, argv)); }
