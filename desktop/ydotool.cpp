/*
 * Runs ydotool with the given words and reduces the result to a start error, a success flag and an
 * error text, which is made valid UTF-8 first.
 */
#include "desktop/ydotool.h"

#include "core/lib.h"
#include "core/process.h"

namespace qb {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    auto first = static_cast<uint8_t>(bytes[i]);
    // The lead byte's high bits give the length: 0xC3 means two bytes, and a stray continuation
    // byte such as 0x80 gives 0.
    size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    if (length > 0 && i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping a single byte keeps what follows: 0xE2 then "A" becomes one replacement character
      // and "A".
      ++i;
    }
  }
  return out;
}

YdotoolRun run_ydotool(const std::vector<std::string>& words) {
  ProgramRun run;
  run.argv = {"ydotool"};
  run.argv.insert(run.argv.end(), words.begin(), words.end());
  run.timeout = kYdotoolTimeout;
  ProgramResult result = run_program(run);
  YdotoolRun outcome;
  switch (result.outcome) {
    case ProgramResult::Outcome::StartFailed:
      outcome.start_error = result.start_error;
      break;
    case ProgramResult::Outcome::Exited:
      outcome.succeeded = result.exit_status == 0;
      // Filled on success too, so the flag decides, not an empty text.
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
