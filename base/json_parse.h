#pragma once
// The one reader of JSON that comes from outside the program: service answers, stream
// messages, page calls, settings.json. Nesting is bounded while the text is read, before
// anything deeper is built, so no text can drive the recursive code that writes, compares
// or copies a value off the end of a thread's stack.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qb {

// Far above anything real: settings nest three levels, the service's answers a few more.
inline constexpr size_t kJsonDepthLimit = 64;

enum class JsonRefusal {
  NotJson,  // not one well-formed JSON value
  TooDeep,  // containers nested deeper than the limit
};

// "not JSON", or "nested deeper than 64 levels".
std::string describe(JsonRefusal refusal);

// The value of a whole JSON text (white space around it allowed), or why there is none.
// Containers nest at most `depth_limit` levels: [] is one level, [[]] two. A text that is
// also malformed counts as not JSON.
Expected<nlohmann::json, JsonRefusal> parse_json(std::string_view text, size_t depth_limit = kJsonDepthLimit);

}  // namespace qb
