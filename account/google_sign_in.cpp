#include "account/google_sign_in.h"

namespace qb {

std::atomic<uint16_t> ACTIVE_SIGN_IN_PORT{0};

Expected<Json> google_sign_in_task() { return google_sign_in(GoogleSignInSetup{browser_page_opener()}); }

Expected<Json> google_sign_in(const GoogleSignInSetup&) { return fail("cancelled"); }

void stop_sign_in_listener() {}

}  // namespace qb
