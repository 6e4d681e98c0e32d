/*
 * Runs ydotool with the given words and turns the program result into either a start error, or a
 * success flag with an error text.
 */
#include "insertion/ydotool.h"

#include "base/lib.h"
#include "base/process.h"

namespace qb {

YdotoolRun run_ydotool(const std::vector<std::string>& words) {
  ProgramRun run;
  run.argv = {"ydotool"};
  run.argv.insert(run.argv.end(), words.begin(), words.end());
  run.timeout = kYdotoolTimeout;
  ProgramResult result = run_program(run);
  YdotoolRun outcome;
  // `succeeded` keeps its default false except after an exit with status 0. A run that timed out
  // or was ended by a signal gets a description in place of its standard error.
  switch (result.outcome) {
    case ProgramResult::Outcome::StartFailed:
      outcome.start_error = result.start_error;
      break;
    case ProgramResult::Outcome::Exited:
      outcome.succeeded = result.exit_status == 0;
      outcome.error_output = trim_unicode(utf8_lossy(result.err));
      break;
    case ProgramResult::Outcome::TimedOut:
    case ProgramResult::Outcome::Signalled:
      outcome.error_output = describe_failure(result, run);
      break;
  }
  return outcome;
}

}  // namespace qb
