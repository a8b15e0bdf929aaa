#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace velk::fs {

/// Why a confined path gave no file.
enum class RefusalKind {
  kSystemError,  ///< the system refused (missing, a link loop, no permission): `error_number` says why
  kOutside,      ///< the path, or a link on the way, ends outside every allowed directory
  kDirectory,    ///< it is a directory where a file was asked for
  kNotRegular,   ///< it is a FIFO, a device or a socket
};

/// A refusal and its detail.
struct Refusal {
  RefusalKind kind = RefusalKind::kSystemError;
  int error_number = 0;  ///< for kSystemError: the errno
  std::string what;      ///< for kNotRegular: what it is ("a FIFO", "a character device", ...)
};

/// A value, or the refusal that kept it from one.
template <typename T>
class [[nodiscard]] Confined {
 public:
  /// A success with `value`.
  Confined(T value) : value_(std::move(value)) {}
  /// A refusal.
  Confined(Refusal refusal) : refusal_(std::move(refusal)) {}

  /// True on success.
  bool ok() const { return value_.has_value(); }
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
  /// The value; only on success.
  T& operator*() { return value(); }
  /// The value; only on success.
  const T& operator*() const { return value(); }
  /// The value's members; only on success.
  T* operator->() { return &value(); }
  /// The value's members; only on success.
  const T* operator->() const { return &value(); }
  /// The refusal; only on failure.
  const Refusal& refusal() const {
    assert(!ok());
    return refusal_;
  }

 private:
  std::optional<T> value_;
  Refusal refusal_;
};

}  // namespace velk::fs
