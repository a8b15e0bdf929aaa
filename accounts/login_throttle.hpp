#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/result.hpp"
#include "platform/sql/pool.hpp"

namespace velk::accounts {

/// Failed logins for one name or one address that make further attempts wait, and the window they count in.
inline constexpr std::size_t kMostFailures = 5;
inline constexpr std::chrono::seconds kFailureWindow = std::chrono::minutes(15);

/// How long an attempt must wait, given the times (Unix seconds, newest first) of the subject's failures within the
/// window before `now`: nullopt while fewer than kMostFailures, else until the kMostFailures-th newest leaves it.
std::optional<std::chrono::seconds> WaitAfterFailures(const std::vector<std::int64_t>& newest_first, std::int64_t now);

/// The failed logins in the table `login_failures`, so every instance counts them all. Subjects are "name:<name>"
/// (compared ignoring case) and "address:<ip>".
class LoginThrottle {
 public:
  explicit LoginThrottle(sql::Pool& pool) : pool_(pool) {}

  /// The longer wait of the subjects, or nullopt when an attempt may go ahead.
  error::Result<std::optional<std::chrono::seconds>> Wait(const std::vector<std::string>& subjects);
  /// Records one failure for each subject; true when this failure is the one that makes one of them wait.
  error::Result<bool> Fail(const std::vector<std::string>& subjects);
  /// Forgets the failures of `subject` (a successful login for the name).
  error::Result<void> Forget(const std::string& subject);

 private:
  error::Result<std::vector<std::int64_t>> Failures(const std::string& subject, std::int64_t now);

  sql::Pool& pool_;
};

}  // namespace velk::accounts
