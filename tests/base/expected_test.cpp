// The result type, and the catch-all that turns an escaping exception into its failure.
#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/thread.h"

namespace qb {
namespace {

TEST(Expected, HoldsAValueOrAFailureText) {
  Expected<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  ASSERT_TRUE(value);
  // The first star reaches the value, the second the int behind the pointer. A unique_ptr cannot
  // be copied, so the result type has to work with values that only move.
  EXPECT_EQ(**value, 7);
  **value = 8;  // reached through the same value, and movable out of it
  std::unique_ptr<int> taken = std::move(*value);
  EXPECT_EQ(*taken, 8);

  Expected<int> failed = fail("no number");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no number");
}

// Value and failure are both text here, so the type cannot tell them apart: only fail() makes a
// failure, even with the same word.
TEST(Expected, ATextValueIsNeverTakenForTheFailure) {
  Expected<std::string> value = std::string("words");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "words");
  EXPECT_EQ(value->size(), 5u);

  Expected<std::string> failed = fail("words");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "words");
}

TEST(Expected, OutcomeIsSuccessOrAFailureText) {
  Outcome done;
  EXPECT_TRUE(done.ok());
  Outcome refused = fail("refused");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  // Assigning a failure over a success replaces it, text included.
  done = refused;
  EXPECT_EQ(done.error(), "refused");
}

TEST(Expected, AFailureCarriesOverToAnotherValueType) {
  auto parse = [](std::string_view text) -> Expected<int> {
    if (text.empty()) return fail("empty");
    return static_cast<int>(text.size());
  };
  auto twice = [&](std::string_view text) -> Expected<long> {
    Expected<int> parsed = parse(text);
    // The failure has no value to convert, so its text is wrapped again for the other type. "abc"
    // takes the other path: length 3, doubled to 6.
    if (!parsed) return fail(parsed.error());
    return 2L * *parsed;
  };
  EXPECT_EQ(*twice("abc"), 6L);
  EXPECT_EQ(twice("").error(), "empty");
}

// An error type of its own, as the service client's ApiError is: it converts without fail().
struct Refusal {
  int status = 0;
  std::string reason;
};

TEST(Expected, AnErrorTypeOfItsOwnConvertsDirectly) {
  auto ask = [](bool allowed) -> Expected<std::string, Refusal> {
    // Refusal and std::string are different types, so a plain return is enough to choose between
    // failure and value.
    if (!allowed) return Refusal{403, "forbidden"};
    return std::string("granted");
  };
  Expected<std::string, Refusal> granted = ask(true);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, "granted");
  Expected<std::string, Refusal> refused = ask(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().reason, "forbidden");

  Expected<void, Refusal> outcome = Refusal{500, "broken"};
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, "broken");
  // The extra parentheses are needed because the macro would take the comma between the template
  // arguments as its own.
  EXPECT_TRUE((Expected<void, Refusal>()));
}

// Not derived from std::exception, so it has no what() text and the failure gets a fixed one.
struct NotAnException {};

TEST(CatchFailure, GivesTheBodysValueOrTheTextOfWhatEscapedIt) {
  Expected<int> value = catch_failure([] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  // The body only throws, so without the written return type it would count as void and not give
  // an Expected<int>.
  Expected<int> thrown = catch_failure([]() -> int { throw std::runtime_error("disk full"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "disk full");

  Outcome odd = catch_failure([] { throw NotAnException{}; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unexpected failure");

  int runs = 0;
  // A body without a result gives an Outcome, and the counter shows that it ran exactly once.
  Outcome finished = catch_failure([&] { ++runs; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 1);
}

TEST(CatchFailure, RunGuardedReturnsTheSameFailure) {
  Outcome failed = run_guarded("test", [] { throw std::logic_error("bad state"); });
  ASSERT_FALSE(failed);
  // The failure holds the exception's text alone; the name passed to run_guarded() is not added.
  EXPECT_EQ(failed.error(), "bad state");
  EXPECT_TRUE(run_guarded("test", [] {}));
}

}  // namespace
}  // namespace qb
