/*
 * Keeps the latest quota state word in a process-wide guarded slot; an answer without a text state
 * leaves the earlier word standing.
 */
#include "app/quota.h"

#include <nlohmann/json.hpp>

#include "base/immortal.h"

namespace qb {

Guarded<std::optional<std::string>>& QUOTA_STATE = make_immortal<Guarded<std::optional<std::string>>>();

void store_quota_state(const nlohmann::json& quota) {
  if (!quota.is_object()) return;
  auto state = quota.find("state");
  if (state != quota.end() && state->is_string()) QUOTA_STATE.set(state->get<std::string>());
}

}  // namespace qb
