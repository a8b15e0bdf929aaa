#pragma once

#include <string>

namespace velk::error {

/// What sort of value a catch handler holds.
enum class InFlightKind {
  kText,      ///< a std::exception, an Error, a string or a C string: `text` is its message
  kNumber,    ///< a bare integer: `text` is its decimal digits
  kNullText,  ///< a null C string: `text` is empty
  kOther,     ///< a value of a type that has no text: `text` is empty
};

/// The exception a catch handler holds, as a reply or a log line can show it.
struct InFlight {
  InFlightKind kind = InFlightKind::kOther;
  std::string text;
};

/// Classifies the exception being handled; call only inside a catch handler. A coroutine's forced unwind and a
/// thread's cancellation are never classified: they are rethrown, so that the unwinding finishes.
InFlight ClassifyInFlight();

}  // namespace velk::error
