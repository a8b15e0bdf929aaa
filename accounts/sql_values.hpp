#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sql/value.hpp"
#include "platform/time/time.hpp"

namespace velk::accounts {

/// An integer column's value whichever signedness the driver gave it; 0 for NULL.
inline std::uint64_t UintOf(const sql::Value& v) {
  if (const auto* u = v.If<std::uint64_t>()) return *u;
  if (const auto* i = v.If<std::int64_t>()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  return 0;
}

/// A text column's value; empty for NULL.
inline std::string TextOf(const sql::Value& v) {
  if (const auto* s = v.If<std::string>()) return *s;
  return {};
}

/// A nullable text column.
inline std::optional<std::string> OptionalTextOf(const sql::Value& v) {
  if (const auto* s = v.If<std::string>()) return *s;
  return std::nullopt;
}

/// A time column; the zero time for NULL.
inline time::Time TimeOf(const sql::Value& v) {
  if (const auto* t = v.If<time::Time>()) return *t;
  return {};
}

/// Now, to the second, in the local zone: what the times of these tables are written and compared with.
inline time::Time NowSeconds() { return time::Time::LocalFromUnix(time::Time::Now().UnixSeconds(), 0); }

/// `seconds` after `t`.
inline time::Time After(const time::Time& t, std::int64_t seconds) {
  return time::Time::LocalFromUnix(t.UnixSeconds() + seconds, 0);
}

}  // namespace velk::accounts
