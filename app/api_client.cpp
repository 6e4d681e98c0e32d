/*
 * Gathers what a service call needs from the running application's state, and tests whether a
 * token fits a request.
 */
#include "app/api_client.h"

#include "app/build_config.h"
#include "app/i18n.h"
#include "app/state.h"
#include "base/lib.h"

namespace qb {

bool is_usable_session_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxSessionTokenBytes && is_header_safe(token);
}

ApiClient api_client() {
  State& state = app_state();
  ApiClient client;
  client.base = api_base();
  client.ext_version = APP_VERSION;
  // The lambda returns a copy, so no reference into the settings leaves with().
  client.device_id = state.settings.with([](const Settings& s) { return s.device_id; });
  client.ui_lang = ui_language();
  client.token = state.session.get();
  return client;
}

}  // namespace qb
