/*
 * Extracts the key from a header value in quoted or bare form, so "abc" with or without quotes
 * gives the same key.
 */
#include "module/idempotency/idempotency_key.hpp"

namespace velk::idempotency {

namespace {

bool Visible(char c) { return c > 0x20 && c < 0x7f; }

std::string_view TrimSpaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> ParseKey(std::string_view field_value) {
  const std::string_view v = TrimSpaces(field_value);
  std::string key;
  if (!v.empty() && v.front() == '"') {
    std::size_t i = 1;
    // A missing closing quote leaves i at v.size(), which the check after the loop refuses: for
    // "ab without its end quote, i is 3 and 4 != 3.
    for (; i < v.size() && v[i] != '"'; ++i) {
      char c = v[i];
      if (c == '\\') {
        if (++i == v.size() || (v[i] != '"' && v[i] != '\\')) return std::nullopt;
        c = v[i];
      } else if (!Visible(c) && c != ' ') {
        return std::nullopt;
      }
      key += c;
    }
    // The closing quote ends the value: parameters or a second string make it another field shape.
    if (i + 1 != v.size()) return std::nullopt;
  } else {
    for (const char c : v) {
      if (!Visible(c) || c == '"' || c == '\\' || c == ',') return std::nullopt;
    }
    key = std::string(v);
  }
  // Length is counted after unescaping, so an escaped quote counts as one character.
  if (key.empty() || key.size() > kMaxKeyLength) return std::nullopt;
  return key;
}

}  // namespace velk::idempotency
