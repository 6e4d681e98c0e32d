/*
 * Builds the low-time notice from a quota object, or nothing when the quota calls for none. The
 * percentage and the account state are checked first; then the renewal text goes into the key and,
 * for a signed-in account, as a date into the body. Titles, bodies and month names come from the
 * translation catalogue.
 */
#include "dictation/low_time_warning.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "app/settings.h"
#include "base/lib.h"

namespace qb {
namespace {

constexpr int64_t kWarnAtMost = 20;

// A whole "percent_remaining" from 1 to 20; a number with a fraction counts as absent.
std::optional<int64_t> low_percent(const Json& quota) {
  auto found = quota.find("percent_remaining");
  if (found == quota.end() || !found->is_number_integer()) return std::nullopt;
  // Large unsigned values are refused before the signed read below, where they could turn into
  // another number.
  if (found->is_number_unsigned() && found->get<uint64_t>() > uint64_t(kWarnAtMost)) return std::nullopt;
  int64_t percent = found->get<int64_t>();
  if (percent < 1 || percent > kWarnAtMost) return std::nullopt;
  return percent;
}

// Two characters of a date as a decimal number; a leading "+" is accepted.
std::optional<unsigned> date_field(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  unsigned value = 0;
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, value);
  // The whole field must be used up: "3-" stops at the dash and is refused.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// The `index`th (1-based) entry of the catalogue's comma-separated month names, trimmed.
std::optional<std::string> month_name(unsigned index) {
  if (index == 0) return std::nullopt;
  const std::string months = translate("desktop.date.months");
  std::string_view rest = months;
  // For index 3 two entries are skipped, each with its comma, and rest then begins at the third.
  for (unsigned entry = 1; entry < index; ++entry) {
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
  return trim_unicode(rest.substr(0, rest.find(',')));
}

}  // namespace

std::optional<std::string> renewal_date_text(std::string_view renews_at) {
  if (renews_at.size() < 10) return std::nullopt;
  std::optional<unsigned> month = date_field(renews_at.substr(5, 2));
  std::optional<unsigned> day = date_field(renews_at.substr(8, 2));
  if (!month || !day) return std::nullopt;
  std::optional<std::string> name = month_name(*month);
  if (!name) return std::nullopt;
  // The day goes through a number, so "07" is shown as 7.
  return translate("desktop.date.dayMonth", {{"month", *name}, {"day", std::to_string(*day)}});
}

std::optional<LowTimeWarning> low_time_warning(const Json& quota) {
  if (!quota.is_object()) return std::nullopt;
  std::optional<int64_t> percent = low_percent(quota);
  if (!percent) return std::nullopt;
  // A missing state becomes null, which equals neither word below.
  const Json state = quota.value("state", Json());
  const bool anonymous = state == "anonymous";
  if (!anonymous && state != "signed_in") return std::nullopt;

  // The key is kept in the settings: a renewal text too long to keep counts as none.
  auto renews = quota.find("cycle_renews_at");
  const std::string renewal =
      renews != quota.end() && renews->is_string()
          ? keepable_service_text(renews->get_ref<const std::string&>()).value_or("none")
          : "none";
  LowTimeWarning warning;
  // For example "anon:none" for an anonymous account without a renewal text.
  warning.key = (anonymous ? "anon:" : "signed_in:") + renewal;
  warning.title = translate("desktop.notify.lowTime.title", {{"pct", std::to_string(*percent)}});
  if (anonymous) {
    warning.body = translate("desktop.notify.lowTime.signIn");
  } else if (std::optional<std::string> date = renewal_date_text(renewal)) {
    warning.body = translate("desktop.notify.lowTime.renews", {{"date", *date}});
  }
  return warning;
}

}  // namespace qb
