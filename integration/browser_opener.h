#pragma once
// The one way the program opens a web address.
#include <string_view>

#include "base/expected.h"
#include "platform/shell/shell.h"

namespace qb {

// Opens the address in the user's browser; the error text when even the system's handler
// fails. Any thread.
Outcome open_page(const shell::AppHandle& app, std::string_view url);

}  // namespace qb
