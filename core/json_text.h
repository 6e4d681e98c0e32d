#pragma once
// The two written forms of JSON that the service hears: the pretty form of request
// bodies and the compact form of stream messages. Keys stand in ascending byte order
// (nlohmann::json keeps objects sorted); numbers with a fraction are written in their
// shortest round-trip form.
#include <string>

#include <nlohmann/json.hpp>

namespace qb {

using Json = nlohmann::json;

// Two-space indent, "name": value, "{}" and "[]" for empty containers, no final line break.
std::string json_pretty(const Json& value);
// No white space at all.
std::string json_compact(const Json& value);

}  // namespace qb
