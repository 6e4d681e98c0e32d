#pragma once
// A value or the error of why there is none: the one result type of operations that can
// fail. The error is the failure text unless the caller names a richer type.
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qb {

// The failure half of an Expected; converts into any Expected<T, E>.
template <class E>
struct Failure {
  E error;
};
inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}
  // An error of its own type says what it is; a plain text must come through fail().
  Expected(E error)
    requires(!std::same_as<E, std::string> && !std::is_constructible_v<T, const E&>)
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Meaningful only when ok().
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // Meaningful only when !ok().
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// Success or an error.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(Failure<E> failure) : error_(std::move(failure.error)) {}
  Expected(E error)
    requires(!std::same_as<E, std::string>)
      : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Meaningful only when !ok().
  const E& error() const { return error_.value(); }

 private:
  std::optional<E> error_;
};

// Not "Status": Xlib takes that name as a macro.
using Outcome = Expected<void>;

// The text of the exception being handled: what() of a std::exception, else
// "unexpected failure". Only for use inside a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

// Runs `body` inside the one catch-all of the program: the body's value, or the text of the
// exception that escaped it. Nothing is logged; run_guarded (base/thread.h) logs as well.
template <class F>
Expected<std::invoke_result_t<F&>> catch_failure(F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (...) {
    return fail(current_exception_text());
  }
}

}  // namespace qb
