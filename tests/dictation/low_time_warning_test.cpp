// The low-time warning as the service's quota objects call for it, and the renewal date text.
#include "dictation/low_time_warning.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/i18n.h"

namespace qb {
namespace {

// As a real answer is read, so whole numbers come in as unsigned JSON numbers.
std::optional<LowTimeWarning> warning_for(const std::string& quota) {
  return low_time_warning(Json::parse(quota));
}

// The text is pasted in unquoted, so a caller can pass any JSON value: a fraction, a quoted
// string, null or a number too large for a signed integer.
std::string anonymous_with_percent(const std::string& percent) {
  return R"({"state":"anonymous","percent_remaining":)" + percent + "}";
}

TEST(LowTimeWarning, OnlyAWholePercentFromOneToTwentyWarns) {
  // Both ends of the range and one value inside it.
  for (const char* percent : {"20", "1", "13"}) {
    SCOPED_TRACE(percent);
    EXPECT_TRUE(warning_for(anonymous_with_percent(percent)));
  }
  // 21 and 0 lie just outside the range. 5.0 is whole in value but is read as a floating-point
  // number. The last two are the largest unsigned and smallest signed 64-bit values, which a
  // careless narrowing could turn into -1 or 0.
  for (const char* percent :
       {"21", "0", "5.0", "-3", "\"10\"", "null", "18446744073709551615", "-9223372036854775808"}) {
    SCOPED_TRACE(percent);
    EXPECT_FALSE(warning_for(anonymous_with_percent(percent)));
  }
  EXPECT_FALSE(warning_for(R"({"state":"anonymous"})"));
  EXPECT_TRUE(low_time_warning(Json{{"state", "anonymous"}, {"percent_remaining", 20}}));  // signed form
}

TEST(LowTimeWarning, OnlyAnonymousAndSignedInStatesWarn) {
  // The percentage is 5, well within range, so the state alone decides. null and 7 check that a
  // state that is not a string gives no warning and does not throw.
  for (const char* state : {"\"out_of_quota\"", "\"out_of_quota_signed_in\"", "\"no_device\"", "null", "7"}) {
    SCOPED_TRACE(state);
    EXPECT_FALSE(warning_for(std::string(R"({"percent_remaining":5,"state":)") + state + "}"));
  }
  // An array has no fields to look up, and it must give no warning rather than an exception.
  EXPECT_FALSE(low_time_warning(Json::array({5})));
}

struct WarningCase {
  std::string quota;
  std::string key;
  std::string body;
};

TEST(LowTimeWarning, KeyTitleAndBody) {
  // Built through the catalogue like the code under test, so a change of wording does not break
  // the cases. The date is translated first and then put into the sentence.
  const std::string renews_march_7 =
      translate("desktop.notify.lowTime.renews",
                {{"date", translate("desktop.date.dayMonth", {{"month", "March"}, {"day", "7"}})}});
  // The key joins the state and the renewal text, even if that text is no real date: month 13
  // stays in the key but leaves the body empty. A renewal given as a number counts as none. For
  // the length limit, 10 date characters plus 246 make 256, which is kept, while 257 is not. The
  // trailing x characters do not stop the date from being read.
  const std::vector<WarningCase> cases = {
      {R"({"state":"anonymous","percent_remaining":7,"cycle_renews_at":"2026-03-07"})", "anon:2026-03-07",
       translate("desktop.notify.lowTime.signIn")},
      {R"({"state":"anonymous","percent_remaining":7})", "anon:none",
       translate("desktop.notify.lowTime.signIn")},
      {R"({"state":"signed_in","percent_remaining":7,"cycle_renews_at":"2026-03-07"})",
       "signed_in:2026-03-07", renews_march_7},
      {R"({"state":"signed_in","percent_remaining":7})", "signed_in:none", ""},
      {R"({"state":"signed_in","percent_remaining":7,"cycle_renews_at":20260307})", "signed_in:none", ""},
      {R"({"state":"signed_in","percent_remaining":7,"cycle_renews_at":"2026-13-07"})",
       "signed_in:2026-13-07", ""},
      // The key goes into settings.json: a renewal text too long to keep there counts as none.
      {R"({"state":"signed_in","percent_remaining":7,"cycle_renews_at":"2026-03-07)" + std::string(246, 'x') + "\"}",
       "signed_in:2026-03-07" + std::string(246, 'x'), renews_march_7},
      {R"({"state":"signed_in","percent_remaining":7,"cycle_renews_at":"2026-03-07)" + std::string(247, 'x') + "\"}",
       "signed_in:none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota);
    std::optional<LowTimeWarning> warning = warning_for(c.quota);
    // Stops here when there is no warning, since the lines below read through the optional.
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->key, c.key);
    EXPECT_EQ(warning->title, translate("desktop.notify.lowTime.title", {{"pct", "7"}}));
    EXPECT_EQ(warning->body, c.body);
  }
}

TEST(RenewalDateText, MonthFromTheCatalogueListAndDayWithoutLeadingZero) {
  // Pins the catalogue's day and month pattern first, because the literal dates in the table below
  // depend on it.
  EXPECT_EQ(translate("desktop.date.dayMonth", {{"month", "March"}, {"day", "7"}}), "March 7");
  // Month and day must each fill two characters, so "2026-3-07" fails. Text after the day is
  // ignored, as with the time in "2026-03-07T00:00:00Z". A single plus sign passes as part of a
  // number, but a space, a minus or a double plus does not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2026-03-07", "March 7"},    {"2026-12-31", "December 31"},
      {"2026-01-10", "January 10"}, {"2026-03-07T00:00:00Z", "March 7"},
      {"2026-+3-+7", "March 7"},    {"2026-00-07", std::nullopt},
      {"2026-13-07", std::nullopt}, {"2026-3-07", std::nullopt},
      {"2026-ab-07", std::nullopt}, {"2026-03- 7", std::nullopt},
      {"2026-03--7", std::nullopt}, {"2026-++-07", std::nullopt},
      {"none", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(renewal_date_text(text), expect);
  }
}

}  // namespace
}  // namespace qb
