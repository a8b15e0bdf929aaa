/*
 * Renders a nanosecond count as short text, using integer arithmetic throughout so that no digit
 * is lost to floating-point rounding. The sign is written first, then the magnitude selects the
 * unit and AppendFraction prints the scaled number.
 */
#include "platform/time/duration.hpp"

#include <cstdint>

namespace velk::time {

namespace {

// Whole part, then up to `digits` decimals of `value / 10^digits` with trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t value, int digits) {
  // For value 1500000 and 6 digits, scale is 1000000: the whole part is 1, the decimals "500000"
  // shrink to "5", giving "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  out += '.';
  out += decimals;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t signed_ns = duration.count();
  if (signed_ns == 0) return "0s";
  std::string out;
  if (signed_ns < 0) out += '-';
  // Negating as unsigned keeps the most negative count defined, since its magnitude does not fit
  // int64.
  const std::uint64_t ns =
      signed_ns < 0 ? 0 - static_cast<std::uint64_t>(signed_ns) : static_cast<std::uint64_t>(signed_ns);
  if (ns < 1'000) {
    out += std::to_string(ns);
    out += "ns";
  } else if (ns < 1'000'000) {
    AppendFraction(out, ns, 3);
    out += "\xC2\xB5s";
  } else if (ns < 1'000'000'000) {
    AppendFraction(out, ns, 6);
    out += "ms";
  } else {
    const std::uint64_t total_seconds = ns / 1'000'000'000;
    const std::uint64_t hours = total_seconds / 3600;
    const std::uint64_t minutes = total_seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Tests the total, not the minutes, so exactly one hour reads "1h0m0s".
    if (total_seconds >= 60) out += std::to_string(minutes) + "m";
    AppendFraction(out, ns % 60'000'000'000, 9);
    out += "s";
  }
  return out;
}

}  // namespace velk::time
