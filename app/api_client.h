#pragma once
// The context of the next service call, taken from the running application.
#include <cstddef>
#include <string_view>

#include "client/api.h"

namespace qb {

// The session file holds one sign-in token and nothing else; a larger file is not ours.
inline constexpr size_t kMaxSessionTokenBytes = 64 << 10;

// True for a sign-in token that every request can carry in its Authorization header (no
// control character) and that the session file can hold.
bool is_usable_session_token(std::string_view token);

// The service base, program version, device id, interface language and session token as
// they are now; built right before each request and never cached, so a sign-in, a new
// device id or a new language applies to the very next call.
ApiClient api_client();

}  // namespace qb
