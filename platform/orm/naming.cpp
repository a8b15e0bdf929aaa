/*
 * Derives SQL identifiers from record type and field names, in two stages. SnakeCase and Plural,
 * chained by TableName, produce the bare names; Quote, QuoteIndexColumn and IndexName then turn
 * bare names into the forms used in statements. The functions keep no state and return new
 * strings, so a given input gives the same name on each call.
 */
#include "platform/orm/naming.hpp"

#include "platform/ascii/ascii.hpp"

namespace velk::orm {

namespace {

using ascii::IsAlnum;
using ascii::IsDigit;
using ascii::IsLower;
using ascii::IsUpper;
using ascii::ToLower;

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && IsLower(name[i + 1]);
      // A capital starts a word after a lower-case letter or digit, or as the last capital of an
      // initialism that is followed by a lower-case word ("HTTPServer" -> "http_server").
      if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower)) out += '_';
    }
    out += ToLower(c);
  }
  return out;
}

std::string Plural(std::string_view word) {
  std::string out(word);
  if (word.empty()) return out;
  if (EndsWith(word, "s") || EndsWith(word, "x") || EndsWith(word, "z") || EndsWith(word, "ch") ||
      EndsWith(word, "sh")) {
    out += "es";
  } else if (word.size() >= 2 && word.back() == 'y' && !IsVowel(word[word.size() - 2])) {
    // Only a y after a non-vowel changes: "entry" becomes "entri" plus "es", while "key" falls
    // through to "keys".
    out.back() = 'i';
    out += "es";
  } else {
    out += 's';
  }
  return out;
}

std::string TableName(std::string_view type_name) { return Plural(SnakeCase(type_name)); }

std::string Quote(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

std::string QuoteIndexColumn(std::string_view name) {
  // One underscore is enough to leave the name bare: "deleted_at" is returned as it is, "id" gets
  // accents.
  for (char c : name)
    if (!IsAlnum(c)) return std::string(name);
  return Quote(name);
}

std::string IndexName(std::string_view table, std::string_view column) {
  const std::string raw = "idx_" + std::string(table) + "_" + std::string(column);
  std::string out;
  out.reserve(raw.size());
  bool in_run = false;
  for (char c : raw) {
    if (IsAlnum(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

}  // namespace velk::orm
