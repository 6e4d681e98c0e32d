#pragma once
// The one text a user reads for a failed service call.
#include <string>
#include <string_view>

#include "client/api.h"

namespace qb {

// The text for a service error, in the interface language.
std::string error_message(const ApiError& error);
// The same for a given interface language: the server's own message is shown only in "en".
std::string error_message_in(const ApiError& error, std::string_view ui_lang);

}  // namespace qb
