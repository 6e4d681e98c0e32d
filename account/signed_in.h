#pragma once
// The service's answer to a completed sign-in, shared by both ways of signing in.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/json_text.h"

namespace qb {

struct SignedIn {
  std::string token;
  Json user;
  std::optional<std::string> language;  // a suggested dictation language; null counts as none
};

// Reads the answer; the reader's message ("missing field `token`", "invalid type: ...",
// "invalid value: ..." for an empty token or one a request header cannot carry) when it is
// not one.
Expected<SignedIn> signed_in_from_value(const Json& value);

}  // namespace qb
