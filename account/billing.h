#pragma once
// The account's billing pages, the free month and feedback: one service request each.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/page_opener.h"
#include "base/expected.h"
#include "base/json_text.h"

namespace qb {

// The page command "open_portal": opens the billing portal the service names.
Outcome open_portal_task();

// The page command "open_checkout": opens the service's checkout page for a monthly plan.
Outcome open_checkout_task();

// The page command "free_month_start": the service's answer, unchanged.
Expected<Json> free_month_start_task();

// The page command "send_feedback": the message as written, the rating ("love", "okay",
// "trouble") or none.
Outcome send_feedback_task(const std::string& message, const std::optional<std::string>& rating);

// Asks the service at `path` for a page address and opens it with `open`. An answer without
// an absolute https address in "url" is a bad answer, and nothing is opened.
Outcome open_service_page(std::string_view path, const Json& body, const PageOpener& open);

}  // namespace qb
