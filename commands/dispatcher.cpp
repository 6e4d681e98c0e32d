/*
 * Finds the table row for a page call's command name and runs its body where the row says.
 * invoke_handler packs body and reply into one job, then runs it at once, on a new thread or in
 * the settings queue. On each of these ways answer turns the body's result into the reply; if the
 * job cannot be started, the handler replies itself.
 */
#include "commands/dispatcher.h"

#include <array>
#include <string>

#include "base/immortal.h"
#include "base/serial_jobs.h"
#include "base/thread.h"
#include "commands/account_commands.h"
#include "commands/info_commands.h"
#include "commands/mic_commands.h"
#include "commands/settings_commands.h"
#include "platform/shell/invocation.h"

namespace qb {
namespace {

using enum CommandRun;

// A body that waits must not be marked Here, because it would hold up the calling thread. InTurn
// makes one settings_set finish before the next begins, so two patches are not applied at the same
// time.
constexpr std::array kCommands = std::to_array<CommandSpec>({
    // The service answers in its own time.
    {"account_load", Job, account_load},
    {"email_code_start", Job, email_code_start},
    {"email_code_verify", Job, email_code_verify},
    {"google_sign_in", Job, google_sign_in},
    {"google_cancel", Job, google_cancel},  // knocks at the waiting listener's port
    {"sign_out", Job, sign_out},
    {"free_month_start", Job, free_month_start},
    {"open_checkout", Job, open_checkout},
    {"open_portal", Job, open_portal},
    {"send_feedback", Job, send_feedback},
    {"mic_list", Job, mic_list},
    {"mic_info", Job, mic_info},
    {"mic_check_start", Here, mic_check_start},
    {"mic_check_stop", Here, mic_check_stop},
    {"mic_find_start", Here, mic_find_start},
    {"mic_find_stop", Here, mic_find_stop},
    {"system_mic_status", Here, system_mic_status},
    {"system_mic_request", Here, system_mic_request},
    {"mac_access", Here, mac_access},
    {"mac_front_app", Here, mac_front_app},
    {"mac_front_setup", Here, mac_front_setup},
    // The browser launch and the system's URL handler may take seconds.
    {"open_system_settings", Job, open_system_settings},
    {"open_help", Job, open_help},
    {"open_admin", Job, open_admin},
    {"app_info", Here, app_info},
    {"setup_info", Job, setup_info},
    {"settings_get", Here, settings_get},
    {"settings_set", InTurn, settings_set},
    {"startup_state", Here, startup_state},
    {"setup_finish", Job, setup_finish},
    {"window_mode", Here, window_mode},
});

// Runs the body inside the catch-all and answers its result.
void answer(const CommandSpec& command, const shell::Invocation& call) {
  // There are two layers of result: the outer one fails when the catch-all caught something, the
  // inner one is the body's own answer or error text. The page gets both kinds of error the same
  // way.
  Expected<CommandResult> result = catch_failure([&] {
    return command.body(CommandCall{command.name, call.args, call.window_label});
  });
  if (!result) {
    call.reply->error(result.error());
  } else if (*result) {
    call.reply->ok_text(std::move((*result)->text));
  } else {
    call.reply->error(result->error());
  }
}

SerialJobs& settings_changes() {
  static SerialJobs& jobs = make_immortal<SerialJobs>("settings change");  // jobs may run until the end
  return jobs;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool invoke_handler(shell::Invocation& call) {
  const CommandSpec* command = find_command(call.command);
  if (!command) return false;
  // Copies the call, because the job may run after this function has returned; the pointer to the
  // row stays valid, as the table is static.
  auto job = [command, call] { answer(*command, call); };
  bool started = true;
  switch (command->run) {
    case Here:
      answer(*command, call);
      break;
    case Job:
      started = spawn_thread(std::string(command->name), job);
      break;
    case InTurn:
      started = settings_changes().add(job);
      break;
  }
  // A job that never started cannot reply, so the error goes out here. The result is still true,
  // since the name was known and the call is answered.
  if (!started) call.reply->error("could not start " + std::string(command->name) + ": no thread");
  return true;
}

}  // namespace qb
