#pragma once
// A value or the text of why there is none: the result type of operations whose
// failures are shown or logged as plain texts.
#include <optional>
#include <string>
#include <utility>

namespace qb {

// The failure half of an Expected; converts into any Expected<T>.
struct Failure {
  std::string text;
};
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}
  Expected(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Meaningful only when !ok().
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success or a failure text.
template <>
class Expected<void> {
 public:
  Expected() = default;
  Expected(Failure failure) : failed_(true), error_(std::move(failure.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

// Not "Status": Xlib takes that name as a macro.
using Outcome = Expected<void>;

}  // namespace qb
