#pragma once
// Signing in with a code the service sends by e-mail: one request asks for the code, one
// checks it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/json_text.h"

namespace qb {

// The page command "email_code_start": the id of the pending sign-in, or the text the user
// reads.
Expected<std::string> email_code_start_task(std::string_view email);

// The page command "email_code_verify": signs in and answers the user object, or the text the
// user reads.
Expected<Json> email_code_verify_task(std::string_view request_id, std::string_view code);

}  // namespace qb
