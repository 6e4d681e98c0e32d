/*
 * Checks the text side of JSON: how floats and strings are written, and which objects in a text
 * repeat a key. Expected values are exact texts or paths, so a change of format fails here even if
 * the result is still valid JSON.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>

namespace qb {
namespace {

// Whole numbers keep a ".0". Among these values the exponent form begins between 1e12 and 1e13 for
// large ones, and below 0.00001 for small ones.
TEST(FormatF32, ShortestRoundTripText) {
  struct Case {
    float value;
    const char* want;
  } cases[] = {
      {20.0f, "20.0"},     {3.0f, "3.0"},       {0.5f, "0.5"},    {0.1f, "0.1"},
      {1.25f, "1.25"},     {-2.5f, "-2.5"},     {0.0f, "0.0"},    {1e20f, "1e20"},
      {1.5e-7f, "1.5e-7"}, {0.00001f, "0.00001"}, {123456.7f, "123456.7"},
      {1e13f, "1e13"},     {1e12f, "1000000000000.0"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.want) << c.want;
    // Whatever the form, it reads back to the same float.
    std::string text = format_f32(c.value);
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, c.value) << text;
  }
}

TEST(JsonQuote, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  // JSON demands escapes for control characters below 0x20, so 0x7f goes through as it is.
  EXPECT_EQ(json_quote(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_quote("h\u00e9llo \u20ac /"), "\"h\u00e9llo \u20ac /\"");
}

TEST(DuplicateKeys, ReportsThePathOfEachRepeatingObject) {
  using Paths = std::vector<std::vector<std::string>>;
  EXPECT_EQ(duplicate_key_paths(R"({"a": 1, "b": 2})"), Paths{});
  EXPECT_EQ(duplicate_key_paths(R"({"a": 1, "a": 2})"), (Paths{{}}));
  // A path lists keys and array indexes, both as text, and leads to the object that holds the
  // repeat. Equal values still count as a repeat.
  EXPECT_EQ(duplicate_key_paths(R"({"m": {"x": 1, "x": 2}, "k": [0, {"y": 1, "y": 1}]})"),
            (Paths{{"m"}, {"k", "1"}}));
  EXPECT_EQ(duplicate_key_paths(R"([true, "s", {"z": 0, "z": 0}])"), (Paths{{"2"}}));
  EXPECT_EQ(duplicate_key_paths(R"({"a": 1, "a": )"), Paths{});  // no parse, nothing to report
}

}  // namespace
}  // namespace qb
