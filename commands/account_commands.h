#pragma once
// The page commands of the account: loading it, the two ways of signing in, signing out,
// the billing pages, the free month and feedback. Each waits for the service: not on the
// main thread (google_cancel excepted).
#include "commands/command.h"

namespace qb {

CommandResult account_load(const CommandCall& call);
CommandResult email_code_start(const CommandCall& call);
CommandResult email_code_verify(const CommandCall& call);
CommandResult google_sign_in(const CommandCall& call);
CommandResult google_cancel(const CommandCall& call);
CommandResult sign_out(const CommandCall& call);
CommandResult free_month_start(const CommandCall& call);
CommandResult open_checkout(const CommandCall& call);
CommandResult open_portal(const CommandCall& call);
CommandResult send_feedback(const CommandCall& call);

}  // namespace qb
