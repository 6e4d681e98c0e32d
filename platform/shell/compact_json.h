#pragma once
// JSON as the pages receive it: compact, with invalid UTF-8 replaced.
#include <nlohmann/json.hpp>

#include <string>

#include "platform/shell/shell.h"

namespace qb::shell::detail {

inline std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qb::shell::detail
