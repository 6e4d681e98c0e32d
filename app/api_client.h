#pragma once
// The context of the next service call, taken from the running application.
#include "client/api.h"

namespace qb {

// The service base, program version, device id, interface language and session token as
// they are now; built right before each request and never cached, so a sign-in, a new
// device id or a new language applies to the very next call.
ApiClient api_client();

}  // namespace qb
