#pragma once
// Checks of Expected results in tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "base/expected.h"

namespace qb::test {

// A result seen as its error text, none on success: one EXPECT_EQ checks both that an
// operation failed and why, and shows the text when it failed unexpectedly.
template <class T>
std::optional<std::string> failure_of(const Expected<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The value of a result that should succeed. On failure the test fails with the error text
// and gets a value-initialized T (a null pointer, an empty text).
template <class T>
T value_of(Expected<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error();
    return T{};
  }
  return std::move(*result);
}

}  // namespace qb::test
