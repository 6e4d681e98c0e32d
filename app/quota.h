#pragma once
// The account's last quota state word, as the service reported it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "base/guarded.h"

namespace qb {

extern Guarded<std::optional<std::string>>& QUOTA_STATE;  // never destroyed

// Stores the "state" of the service's quota object when it is a text; otherwise nothing.
void store_quota_state(const nlohmann::json& quota);

}  // namespace qb
