#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

#include "core/base/error.h"

namespace tidedesk {

// A value of T or a CoreError: what every fallible core operation returns. Reading the value of a
// failed result (or the error of a good one) is a bug and aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }
  T& operator*() & { return checked_value(); }

  const CoreError& error() const& {
    if (ok())
      std::abort();
    return std::get<1>(v_);
  }
  CoreError&& error() && {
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

  std::variant<T, CoreError> v_;
};

// Success with no value, or a CoreError.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const CoreError& error() const& {
    if (ok())
      std::abort();
    return *error_;
  }
  CoreError&& error() && {
    if (ok())
      std::abort();
    return std::move(*error_);
  }

 private:
  std::optional<CoreError> error_;
};

using Status = Result<void>;

}  // namespace tidedesk
