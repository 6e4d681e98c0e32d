#pragma once
// What every page command shares: the call it receives and the answer it gives.
#include <string>
#include <string_view>

#include "base/expected.h"
#include "commands/command_args.h"
#include "platform/shell/shell.h"

namespace qb {

// A JSON value written compact, in its own key order.
struct JsonText {
  std::string text;
};

// A command's one answer: a JSON value, or one plain error text for the page.
using CommandResult = Expected<JsonText>;

// The value written compact, object keys in ascending byte order.
CommandResult json_answer(const shell::Json& value);
// JSON null: success without a result.
CommandResult null_answer();

// One page call as a command body sees it.
struct CommandCall {
  std::string_view name;
  const shell::Json& args;
  const std::string& window_label;  // the calling window

  CommandArgs read_args() const { return CommandArgs(name, args); }
};

}  // namespace qb
