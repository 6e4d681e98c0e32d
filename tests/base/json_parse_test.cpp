/*
 * Checks how parse_json bounds nesting and tells its two refusals apart. Texts are built to sit
 * exactly at kJsonDepthLimit, one level past it or far beyond it, so a shift of the bound by one
 * shows up. Successful results are compared by value, failures by their JsonRefusal.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/deep_json.h"

namespace qb {
namespace {

using test::nested_arrays;

TEST(ParseJson, ContainersNestUpToTheLimit) {
  struct Case {
    std::string text;
    bool read;
  };
  // Every turn opens one object as the value of "a", and the null in the middle adds no level, so
  // the depth equals the limit.
  const std::string object_at_limit = [] {
    std::string text;
    for (size_t i = 0; i < kJsonDepthLimit; ++i) text += "{\"a\":";
    return text + "null" + std::string(kJsonDepthLimit, '}');
  }();
  // Objects and arrays count together: with a limit of 64, two objects around 63 arrays make 65
  // levels and are refused.
  const Case cases[] = {
      {"1", true},
      {"[]", true},
      {nested_arrays(kJsonDepthLimit), true},
      {object_at_limit, true},
      {"{\"a\":" + object_at_limit + "}", false},
      {nested_arrays(kJsonDepthLimit + 1), false},
      {"{\"quota\": {\"x\": " + nested_arrays(kJsonDepthLimit - 1) + "}}", false},
      {nested_arrays(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Expected<nlohmann::json, JsonRefusal> parsed = parse_json(c.text);
    ASSERT_EQ(parsed.ok(), c.read);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), JsonRefusal::TooDeep);
    }
  }
}

TEST(ParseJson, AValueWithinTheLimitIsReadWhole) {
  Expected<nlohmann::json, JsonRefusal> parsed = parse_json(" {\"b\": [1, {\"c\": null}], \"a\": \"x\"}\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (nlohmann::json{{"a", "x"}, {"b", {1, {{"c", nullptr}}}}}));

  Expected<nlohmann::json, JsonRefusal> deepest = parse_json(nested_arrays(kJsonDepthLimit));
  ASSERT_TRUE(deepest);
  // Steps down through one-element arrays to the number in the middle, which shows that nothing
  // was cut off at the deepest permitted level.
  const nlohmann::json* inner = &*deepest;
  for (size_t level = 0; level < kJsonDepthLimit; ++level) {
    ASSERT_TRUE(inner->is_array() && inner->size() == 1u) << "level " << level;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(*inner, 1);
}

TEST(ParseJson, TextsThatAreNoJsonAreToldApartFromDeepOnes) {
  // The last two are far too deep and also broken: one has lost its first bracket, the other never
  // closes. Malformed text is reported as NotJson whatever its depth.
  for (const std::string& text : {std::string(""), std::string("{"), std::string("[1] x"), std::string("{\"a\" 1}"),
                                  nested_arrays(100000).substr(1), std::string(100000, '[')}) {
    SCOPED_TRACE(text.substr(0, 80));
    Expected<nlohmann::json, JsonRefusal> parsed = parse_json(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), JsonRefusal::NotJson);
  }
  EXPECT_EQ(describe(JsonRefusal::NotJson), "not JSON");
  EXPECT_EQ(describe(JsonRefusal::TooDeep), "nested deeper than 64 levels");
}

TEST(ParseJson, ACallerMayAllowOneLevelMoreForItsOwnEnvelope) {
  // The envelope object takes one level, so 64 arrays inside it need a limit of 65.
  EXPECT_TRUE(parse_json("{\"args\": " + nested_arrays(kJsonDepthLimit) + "}", kJsonDepthLimit + 1));
  EXPECT_FALSE(parse_json("{\"args\": " + nested_arrays(kJsonDepthLimit + 1) + "}", kJsonDepthLimit + 1));
}

}  // namespace
}  // namespace qb
