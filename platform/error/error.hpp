#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velk::error {

/// An error value: either no error, or an immutable message. Copies share identity, so an error
/// object can be told apart from another one with the same text (`SameAs`).
class Error {
 public:
  /// No error.
  Error() = default;
  /// A new error object with this message.
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return message_ != nullptr; }
  /// The message; empty for no error.
  std::string_view Message() const { return message_ ? std::string_view(*message_) : std::string_view{}; }
  /// True when both are the very same error object (not merely the same text).
  bool SameAs(const Error& other) const { return message_ != nullptr && message_ == other.message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

}  // namespace velk::error
