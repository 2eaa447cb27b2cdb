#pragma once

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace tidedesk {

// A value of T or an error of E: what every fallible operation returns. The core's operations
// fail with a CoreError; the TWS client and the credential store have errors of their own
// (TwsResult, StoreResult are this type with them). Reading the value of a failed result (or the
// error of a good one) is a bug and aborts.
template <class T, class E = CoreError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // A value built in place from `args`, for results that are filled where they stand.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }
  T& operator*() & { return checked_value(); }

  const E& error() const& {
    if (ok())
      std::abort();
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok())
      std::abort();
    return std::move(std::get<1>(v_));
  }

 private:
  T& checked_value() {
    if (!ok())
      std::abort();
    return std::get<0>(v_);
  }

  std::variant<T, E> v_;
};

// Success with no value, or an error of E.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    if (ok())
      std::abort();
    return *error_;
  }
  E&& error() && {
    if (ok())
      std::abort();
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace tidedesk
