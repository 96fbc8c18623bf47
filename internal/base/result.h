// A value or the error that prevented it.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace base {

// An engaged value_ means success, and err_ is then a default Error. Both constructors are
// implicit, so a function can return a T or an Error directly.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An Error that tests false would leave neither a value nor a reason.
  Result(Error err) : err_(std::move(err)) { assert(err_); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  // The optional stays engaged, so ok() is still true after the caller has moved the value out.
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base
