#pragma once
// JSON texts that must come out byte for byte as written here: the pretty form of request
// bodies, the compact form of stream messages, and the pieces of settings.json. Keys of
// nlohmann::json objects stand in ascending byte order; numbers with a fraction are written
// in their shortest round-trip form.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qb {

using Json = nlohmann::json;

// Two-space indent, "name": value, "{}" and "[]" for empty containers, no final line break.
std::string json_pretty(const Json& value);
// No white space at all.
std::string json_compact(const Json& value);

// A JSON string literal: '"' and '\\' escaped, control characters as \b \f \n \r \t or
// \u00xx (lower-case hex), everything else written as UTF-8 unchanged.
std::string json_quote(std::string_view text);

// The shortest decimal text that reads back to the same 32-bit float: whole numbers keep
// ".0" (20.0), very large or small magnitudes use exponent form (1e20, 1.5e-7).
std::string format_f32(float value);

// The paths (member names from the top, array elements as their index) of every object
// that repeats a member name in the JSON text. Empty when none repeats or the text does
// not parse (the parse itself reports that).
std::vector<std::vector<std::string>> duplicate_key_paths(std::string_view text);

}  // namespace qb
