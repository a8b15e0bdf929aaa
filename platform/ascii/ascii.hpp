#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Byte tests and case mapping for protocol text: ASCII only, never the C locale, so that a byte above 0x7F is
// never a letter or a digit.
namespace velk::ascii {

/// Whether `c` is "0" to "9".
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
/// Whether `c` is "A" to "Z".
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
/// Whether `c` is "a" to "z".
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
/// Whether `c` is an ASCII letter.
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
/// Whether `c` is an ASCII letter or digit.
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

/// `c` in lower case when it is an ASCII capital, else `c`.
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
/// `c` in upper case when it is an ASCII small letter, else `c`.
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

/// `text` with its ASCII capitals made small.
inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

/// `text` with its ASCII small letters made capitals.
inline std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpper(c);
  return out;
}

/// Whether `text` is one or more digits and nothing else (no sign, no blanks).
constexpr bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); });
}

}  // namespace velk::ascii
