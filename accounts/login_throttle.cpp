/*
 * Slows down password guessing by counting failed logins per subject in the database. Wait is
 * asked before an attempt, Fail records a wrong one and Forget clears a subject after success. The
 * count comes from rows inside a sliding window, so a wait ends by itself as old failures age out,
 * with no lock flag to reset.
 */
#include "accounts/login_throttle.hpp"

#include <algorithm>

#include "accounts/sql_values.hpp"

namespace velk::accounts {

// The list must be newest first, because the wait is read off a fixed position in it.
std::optional<std::chrono::seconds> WaitAfterFailures(const std::vector<std::int64_t>& newest_first, std::int64_t now) {
  const std::int64_t window = kFailureWindow.count();
  std::size_t inside = 0;
  for (const std::int64_t at : newest_first)
    if (at > now - window && at <= now) ++inside;
  if (inside < kMostFailures) return std::nullopt;
  // With failures at 1000, 990, 980, 970 and 960 and now at 1000, the fifth newest is 960, so the
  // wait lasts until 960 + 900 = 1860, which is 860 seconds.
  const std::int64_t until = newest_first[kMostFailures - 1] + window;
  // At least one second, so that Retry-After never says zero.
  return std::chrono::seconds(std::max<std::int64_t>(1, until - now));
}

error::Result<std::vector<std::int64_t>> LoginThrottle::Failures(const std::string& subject, std::int64_t now) {
  // The LIMIT of 5 in the query must follow kMostFailures: were the constant raised alone, the
  // list could never get long enough to make anyone wait.
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute(
          "SELECT failed_at FROM login_failures WHERE subject = ? AND failed_at > ? ORDER BY failed_at DESC LIMIT 5",
          {sql::Value(subject), sql::Value(time::Time::LocalFromUnix(now - kFailureWindow.count(), 0))}, out))
    return err.error;
  std::vector<std::int64_t> times;
  for (const auto& row : out.rows) times.push_back(TimeOf(row[0]).UnixSeconds());
  return times;
}

error::Result<std::optional<std::chrono::seconds>> LoginThrottle::Wait(const std::vector<std::string>& subjects) {
  const std::int64_t now = NowSeconds().UnixSeconds();
  std::optional<std::chrono::seconds> longest;
  for (const std::string& subject : subjects) {
    auto times = Failures(subject, now);
    if (!times) return times.error();
    const auto wait = WaitAfterFailures(times.value(), now);
    // The strictest subject decides: waits of 30 and 400 seconds give 400.
    if (wait && (!longest || *wait > *longest)) longest = wait;
  }
  return longest;
}

error::Result<bool> LoginThrottle::Fail(const std::vector<std::string>& subjects) {
  const time::Time now = NowSeconds();
  bool now_waits = false;
  for (const std::string& subject : subjects) {
    // The insert comes before the count, so the failure being recorded is part of it.
    sql::ResultSet out;
    if (sql::DbError err = pool_.Execute("INSERT INTO login_failures (subject, failed_at) VALUES (?, ?)",
                                         {sql::Value(subject), sql::Value(now)}, out))
      return err.error;
    auto times = Failures(subject, now.UnixSeconds());
    if (!times) return times.error();
    if (times.value().size() == kMostFailures && WaitAfterFailures(times.value(), now.UnixSeconds())) now_waits = true;
  }
  // Old rows go in small batches, so that the table stays the size of one window.
  sql::ResultSet removed;
  // Removes only rows that Failures already ignores: it reads times after now minus the window,
  // and this deletes those at or before it.
  if (sql::DbError err = pool_.Execute("DELETE FROM login_failures WHERE failed_at <= ? LIMIT 100",
                                       {sql::Value(After(now, -kFailureWindow.count()))}, removed))
    return err.error;
  return now_waits;
}

error::Result<void> LoginThrottle::Forget(const std::string& subject) {
  sql::ResultSet out;
  if (sql::DbError err = pool_.Execute("DELETE FROM login_failures WHERE subject = ?", {sql::Value(subject)}, out))
    return err.error;
  return {};
}

}  // namespace velk::accounts
