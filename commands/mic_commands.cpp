#include "commands/mic_commands.h"

#include "mic/microphones.h"

namespace qb {

CommandResult mic_list(const CommandCall&) { return JsonText{microphone_list_json(list_microphones())}; }

CommandResult mic_info(const CommandCall&) { return fail(MIC_TOOLS_MISSING); }
CommandResult mic_check_start(const CommandCall&) { return fail(MIC_TOOLS_MISSING); }
CommandResult mic_check_stop(const CommandCall&) { return fail(MIC_TOOLS_MISSING); }

CommandResult mic_find_start(const CommandCall& call) {
  CommandArgs args = call.read_args();
  (void)args.optional_string("current");
  (void)args.optional_unsigned("timeoutMs");
  if (!args) return args.failure();
  return fail(MIC_TOOLS_MISSING);
}

CommandResult mic_find_stop(const CommandCall&) { return fail(MIC_TOOLS_MISSING); }

}  // namespace qb
