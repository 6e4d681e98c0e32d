/*
 * Writes answers as JSON text; invalid UTF-8 is replaced where dump would otherwise throw.
 */
#include "commands/command.h"

#include <nlohmann/json.hpp>

namespace qb {

CommandResult json_answer(const shell::Json& value) {
  return JsonText{value.dump(-1, ' ', false, shell::Json::error_handler_t::replace)};
}

CommandResult null_answer() { return JsonText{"null"}; }

}  // namespace qb
