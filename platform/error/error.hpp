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
  explicit Error(std::string message) : message_(std::make_shared<const Payload>(std::move(message), Kind::kPlain)) {}
  /// A new error object with this message that says a time limit ran out, so that callers far up can answer
  /// differently (a busy peer, not a broken request) without looking at its text.
  static Error TimedOut(std::string message) { return Made(std::move(message), Kind::kTimedOut); }
  /// A new error object with this message that says a write may or may not have been done (its connection went
  /// while the commit was on its way): the client must not read it as "not done".
  static Error OutcomeUnknown(std::string message) { return Made(std::move(message), Kind::kOutcomeUnknown); }

  explicit operator bool() const { return message_ != nullptr; }
  /// The message; empty for no error.
  std::string_view Message() const { return message_ ? std::string_view(message_->text) : std::string_view{}; }
  /// True when both are the very same error object (not merely the same text).
  bool SameAs(const Error& other) const { return message_ != nullptr && message_ == other.message_; }
  /// True for an error made by TimedOut.
  bool IsTimeout() const { return message_ != nullptr && message_->kind == Kind::kTimedOut; }
  /// True for an error made by OutcomeUnknown.
  bool IsOutcomeUnknown() const { return message_ != nullptr && message_->kind == Kind::kOutcomeUnknown; }

 private:
  enum class Kind { kPlain, kTimedOut, kOutcomeUnknown };
  struct Payload {
    Payload(std::string t, Kind k) : text(std::move(t)), kind(k) {}
    std::string text;
    Kind kind;
  };
  static Error Made(std::string message, Kind kind) {
    Error made;
    made.message_ = std::make_shared<const Payload>(std::move(message), kind);
    return made;
  }
  std::shared_ptr<const Payload> message_;
};

}  // namespace velk::error
