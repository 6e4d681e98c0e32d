#pragma once
// The signed-in account on this machine: the session token (in the state and the session
// file), the account fields of the settings, and the service's account answer that keeps
// them in step.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "base/expected.h"
#include "base/json_text.h"

namespace qb {

// The page command "account_load": the service's account answer, unchanged, or the text the
// user reads. A device the service does not know is identified and asked once more; a
// session the service no longer knows is forgotten here; a user with an e-mail refreshes the
// account fields.
Expected<Json> account_load_task();

// Sets account_name and account_picture from the service's user object; a text longer than
// kMaxKeptServiceText characters counts as absent. The caller holds the settings lock.
void apply_profile(Settings& settings, const Json& user);

// Stores a completed sign-in: the session file, the token, the account fields, a suggested
// dictation language; then the tray shows the account.
void finish_sign_in(const std::string& token, const Json& user, const std::optional<std::string>& language);

// Forgets the sign-in on this machine without telling the service.
void sign_out_local();

// The page command "sign_out": tells the service (its answer ignored), then signs out
// locally. Never fails.
void sign_out_task();

}  // namespace qb
