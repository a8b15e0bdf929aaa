#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/error/error.hpp"

namespace velk::error {

/// The outcome of a call that can fail: its value, or the error that kept it from one.
template <typename T>
class [[nodiscard]] Result {
 public:
  /// A success with `value`.
  Result(T value) : value_(std::move(value)) {}
  /// A failure; `error` must be an error.
  Result(Error error) : error_(std::move(error)) { assert(error_); }

  /// True on success.
  bool ok() const { return value_.has_value(); }
  /// True on success.
  explicit operator bool() const { return ok(); }
  /// The value; only on success.
  T& value() {
    assert(ok());
    return *value_;
  }
  /// The value; only on success.
  const T& value() const {
    assert(ok());
    return *value_;
  }
  /// The value's members; only on success.
  T* operator->() { return &value(); }
  /// The value's members; only on success.
  const T* operator->() const { return &value(); }
  /// The error; no error on success.
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

/// The outcome of a call that gives nothing back when it succeeds.
template <>
class [[nodiscard]] Result<void> {
 public:
  /// A success.
  Result() = default;
  /// A failure, or a success when `error` is no error (so a call that returns an Error converts as it is).
  Result(Error error) : error_(std::move(error)) {}

  /// True on success.
  bool ok() const { return !error_; }
  /// True on success.
  explicit operator bool() const { return ok(); }
  /// The error; no error on success.
  const Error& error() const { return error_; }

 private:
  Error error_;
};

}  // namespace velk::error
