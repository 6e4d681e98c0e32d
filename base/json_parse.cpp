#include "base/json_parse.h"

#include <nlohmann/json.hpp>

namespace qb {

std::string describe(JsonRefusal refusal) {
  if (refusal == JsonRefusal::TooDeep) return "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
  return "not JSON";
}

Expected<nlohmann::json, JsonRefusal> parse_json(std::string_view text, size_t depth_limit) {
  using Json = nlohmann::json;
  bool too_deep = false;
  // The parser asks before it builds each container, with the number of containers around
  // it; one beyond the limit is left unbuilt, and so is everything inside it. The parser
  // itself keeps its nesting in lists of its own, never on the stack.
  auto within_limit = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (!opens || static_cast<size_t>(depth) < depth_limit) return true;
    too_deep = true;
    return false;
  };
  Json value = Json::parse(text, within_limit, false);
  if (value.is_discarded()) return Failure<JsonRefusal>{JsonRefusal::NotJson};
  if (too_deep) return Failure<JsonRefusal>{JsonRefusal::TooDeep};
  return value;
}

}  // namespace qb
