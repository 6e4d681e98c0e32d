/*
 * Carries out the page's account commands: each reads its arguments where it has some, calls the
 * one task that does the work, and turns the task's outcome into the page's answer. The two
 * answer_of overloads do that last step, one for tasks that yield a value and one for tasks that
 * only succeed or fail. Signing out and cancelling the Google sign-in skip it and answer null
 * without looking at a result.
 */
#include "commands/account_commands.h"

#include "account/account.h"
#include "account/billing.h"
#include "account/email_sign_in.h"
#include "account/google_sign_in.h"

namespace qb {
namespace {

template <class T>
CommandResult answer_of(const Expected<T>& result) {
  if (!result) return fail(result.error());
  return json_answer(*result);
}

CommandResult answer_of(const Outcome& result) {
  if (!result) return fail(result.error());
  return null_answer();
}

}  // namespace

CommandResult account_load(const CommandCall&) { return answer_of(account_load_task()); }

CommandResult email_code_start(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::string email = args.string("email");
  // Tested once after the last read: a failed read yields an empty string, which must not reach
  // the task.
  if (!args) return args.failure();
  return answer_of(email_code_start_task(email));
}

CommandResult email_code_verify(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::string request_id = args.string("requestId");
  std::string code = args.string("code");
  if (!args) return args.failure();
  return answer_of(email_code_verify_task(request_id, code));
}

CommandResult google_sign_in(const CommandCall&) { return answer_of(google_sign_in_task()); }

CommandResult google_cancel(const CommandCall&) {
  // Answers only this call; a google_sign_in still pending gives its own answer from its own
  // thread.
  stop_sign_in_listener();
  return null_answer();
}

CommandResult sign_out(const CommandCall&) {
  sign_out_task();
  return null_answer();
}

CommandResult free_month_start(const CommandCall&) { return answer_of(free_month_start_task()); }
CommandResult open_checkout(const CommandCall&) { return answer_of(open_checkout_task()); }
CommandResult open_portal(const CommandCall&) { return answer_of(open_portal_task()); }

CommandResult send_feedback(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::string message = args.string("message");
  std::optional<std::string> rating = args.optional_string("rating");
  if (!args) return args.failure();
  return answer_of(send_feedback_task(message, rating));
}

}  // namespace qb
