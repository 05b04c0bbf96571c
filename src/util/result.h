// A value, or the reason there is none. For helpers whose failure someone
// must be told about: the reason travels with the result up to whoever
// logs it, instead of a bare false or an empty string.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace util {

// The reason a helper gives when it has no value: "write: No space left on
// device". Converts to a failed Result of any type.
struct Failure {
  std::string reason;
};

// What a helper that has nothing to give back returns on success.
struct Done {};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // From anything that becomes a T (a derived class's unique_ptr, a string
  // literal), so that a helper can return it as it is.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Failure> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value)  // NOLINT(google-explicit-constructor)
      : value_(T(std::forward<U>(value))) {}
  Result(Failure failure)
      : reason_(std::move(failure.reason)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }
  // Why there is no value; "" when there is one.
  const std::string& reason() const { return reason_; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

using Status = Result<Done>;
inline Status ok() { return Done{}; }

}  // namespace util
