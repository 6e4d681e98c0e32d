#pragma once
// Signing in with Google in the user's own browser: a one-off listener on the loopback
// address receives the browser's return, and the code it brings is traded for a session at
// the service (PKCE, S256).
#include <atomic>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "account/page_opener.h"
#include "base/expected.h"
#include "base/json_text.h"

namespace qb {

// The loopback port of the sign-in waiting now; 0 when none waits.
extern std::atomic<uint16_t> ACTIVE_SIGN_IN_PORT;

struct GoogleSignInSetup {
  PageOpener open;
  // How long the sign-in waits for the browser to come back.
  std::chrono::milliseconds wait_limit{600000};
  // How long one connection may take to send its first line.
  std::chrono::milliseconds connection_limit{5000};
};

// The page command "google_sign_in": opens the service's start page in the browser, waits
// for the browser to come back, and answers the signed-in user, or the text the user reads
// ("cancelled" when stopped). A newer sign-in ends one that still waits.
Expected<Json> google_sign_in_task();
Expected<Json> google_sign_in(const GoogleSignInSetup& setup);

// The page command "google_cancel": stops the sign-in that waits, if any.
void stop_sign_in_listener();

}  // namespace qb
