#pragma once
// The notice that the account's dictation time is running low, read from the quota object
// that comes with a transcript. It is shown once per renewal period and account state.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace qb {

struct LowTimeWarning {
  // "anon:" or "signed_in:", then "cycle_renews_at" or "none"; remembered in low_time_warned.
  std::string key;
  std::string title;
  std::string body;
};

// The warning a quota object calls for: "percent_remaining" a whole number from 1 to 20 and
// "state" "anonymous" or "signed_in". None otherwise.
std::optional<LowTimeWarning> low_time_warning(const Json& quota);

// The month name and day of a renewal text "YYYY-MM-DD" in the interface language
// ("March 7"); none when it holds no such month and day.
std::optional<std::string> renewal_date_text(std::string_view renews_at);

}  // namespace qb
