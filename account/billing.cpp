/*
 * Turns each billing or feedback command into one POST and a failed request into the text from
 * error_message. The two page commands differ only in path and body; open_service_page checks the
 * answer and hands its address to the opener.
 */
#include "account/billing.h"

#include "account/web_address.h"
#include "app/api_client.h"
#include "app/error_message.h"

namespace qb {

Outcome open_service_page(std::string_view path, const Json& body, const PageOpener& open) {
  ApiResult<Json> answer = post_json(api_client(), path, body);
  if (!answer) return fail(error_message(answer.error()));
  // The contains check must come before the indexing: operator[] on a non-const Json adds a
  // missing key as null, and throws on a value such as an array.
  const Json* url = answer->is_object() && answer->contains("url") ? &(*answer)["url"] : nullptr;
  if (!url || !url->is_string() || !https_host(url->get_ref<const std::string&>())) {
    return fail(error_message(ApiError::network("bad answer")));
  }
  return open(url->get_ref<const std::string&>());
}

Outcome open_portal_task() {
  return open_service_page("/v1/stripe/portal", Json::object(), browser_page_opener());
}

Outcome open_checkout_task() {
  return open_service_page("/v1/stripe/checkout", Json{{"interval", "month"}}, browser_page_opener());
}

Expected<Json> free_month_start_task() {
  ApiResult<Json> answer = post_json(api_client(), "/v1/unlimited/free-month", Json::object());
  if (!answer) return fail(error_message(answer.error()));
  return std::move(*answer);
}

Outcome send_feedback_task(const std::string& message, const std::optional<std::string>& rating) {
  // Without a rating the key is still sent, with null as its value.
  const Json body = {{"message", message}, {"sentiment", rating ? Json(*rating) : Json(nullptr)}};
  ApiResult<Json> answer = post_json(api_client(), "/v1/feedback", body);
  if (!answer) return fail(error_message(answer.error()));
  return {};
}

}  // namespace qb
