/*
 * Connects the page's microphone commands to the microphone code. The device list arrives as
 * finished JSON text and is passed on as it is, while the status is a JSON value still to be
 * written. Starting a check or a search only answers null, so what it finds is not part of this
 * reply.
 */
#include "commands/mic_commands.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/state.h"
#include "mic/mic_check.h"
#include "mic/mic_finder.h"
#include "mic/mic_info.h"
#include "mic/microphones.h"

namespace qb {

CommandResult mic_list(const CommandCall&) { return JsonText{microphone_list_json(list_microphones())}; }

CommandResult mic_info(const CommandCall&) { return json_answer(mic_info_task()); }

CommandResult mic_check_start(const CommandCall&) {
  // The argument picks the overload that takes the application handle, so this does not call the
  // command itself.
  mic_check_start(APP_HANDLE.get());
  return null_answer();
}

CommandResult mic_check_stop(const CommandCall&) {
  mic_check_stop();
  return null_answer();
}

CommandResult mic_find_start(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::optional<std::string> current = args.optional_string("current");
  std::optional<uint64_t> timeout_ms = args.optional_unsigned("timeoutMs");
  if (!args) return args.failure();
  mic_find_start(APP_HANDLE.get(), std::move(current), timeout_ms);
  return null_answer();
}

CommandResult mic_find_stop(const CommandCall&) {
  mic_find_stop();
  return null_answer();
}

}  // namespace qb
