#pragma once

#include <array>
#include <cstdint>
#include <cstring>

// Decimal digits written through a raw pointer into room the caller has made, two digits per table look-up: time
// stamps and JSON numbers are written this way, many per reply.
namespace velk::time {

namespace detail {
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();
}  // namespace detail

/// The room WriteDecimal needs: a sign and the 20 digits of the largest 64-bit number.
inline constexpr std::size_t kMaxDecimal = 21;

/// Writes `value` (0 to 99) as two digits at `p`; returns the end.
inline char* WriteTwoDigits(char* p, unsigned value) {
  std::memcpy(p, detail::kDigitPairs.data() + 2 * value, 2);
  return p + 2;
}

/// Writes `value` in decimal into the kMaxDecimal bytes at `p` (those after the digits are scratch, so that the
/// digits move with one fixed-size copy); returns the end of the digits.
inline char* WriteDecimal(char* p, std::uint64_t value) {
  constexpr std::size_t kDigits = kMaxDecimal - 1;
  char digits[2 * kDigits];
  char* const end = digits + kDigits;
  char* start = end;
  while (value >= 100) {
    start -= 2;
    WriteTwoDigits(start, static_cast<unsigned>(value % 100));
    value /= 100;
  }
  if (value >= 10) {
    start -= 2;
    WriteTwoDigits(start, static_cast<unsigned>(value));
  } else {
    *--start = static_cast<char>('0' + value);
  }
  std::memcpy(p, start, kDigits);
  return p + (end - start);
}

/// Writes `value` in decimal into the kMaxDecimal bytes at `p`, a minus sign first when negative; returns the end.
inline char* WriteDecimal(char* p, std::int64_t value) {
  if (value >= 0) return WriteDecimal(p, static_cast<std::uint64_t>(value));
  *p++ = '-';
  return WriteDecimal(p, ~static_cast<std::uint64_t>(value) + 1);
}

/// Writes `value` zero-padded to `width` bytes the way printf's "%0*lld" does (a minus sign counts towards the width,
/// a longer number is written whole; at most kMaxDecimal bytes or `width`, whichever is more); returns the end.
inline char* WritePadded(char* p, std::int64_t value, int width) {
  if (value >= 0 && value < 100 && width == 2) return WriteTwoDigits(p, static_cast<unsigned>(value));
  char digits[kMaxDecimal];
  const char* const end =
      WriteDecimal(digits, value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value));
  auto length = static_cast<int>(end - digits);
  if (value < 0) {
    *p++ = '-';
    --width;
  }
  if (length < width) {
    std::memset(p, '0', static_cast<std::size_t>(width - length));
    p += width - length;
  }
  std::memcpy(p, digits, static_cast<std::size_t>(length));
  return p + length;
}

}  // namespace velk::time
