#pragma once
// One page call as the shell hands it to the program's invoke handler.
#include <nlohmann/json.hpp>

#include <string>

#include "platform/shell/shell.h"

namespace qb::shell {

// Command name, JSON argument object, the calling window's label, and the one-shot answer.
struct Invocation {
  std::string command;
  Json args;
  std::string window_label;
  ReplyPtr reply;
};

}  // namespace qb::shell
