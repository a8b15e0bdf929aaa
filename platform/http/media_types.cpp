/*
 * Maps file extensions to Content-Type values. Loading puts in the built-in entries first and then
 * reads the files line by line; a line is split at blanks, its first field is normalized as a
 * media type, and the remaining fields are stored as extensions of it. Every entry goes into two
 * maps, one keyed by the extension as written and one by its lower-case form, and a lookup asks
 * them in that order. Lines that do not parse are dropped without stopping the load.
 */
#include "platform/http/media_types.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/ascii/ascii.hpp"

namespace velk::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBuiltIns = {{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
}};

bool IsTokenChar(char c) {
  if (ascii::IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// '\n' is absent because getline has already removed it; '\r' is here so that files with CRLF line
// ends do not leave it stuck to the last extension.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Reads the token at the front of `text`; "" when there is none.
std::string_view TakeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Reads a quoted-string at the front of `text`, quotes included; nullopt when it is not closed.
std::optional<std::string_view> TakeQuoted(std::string_view& text) {
  // Starts at 1 because the caller has already seen the opening quote at index 0.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so \" does not end the string. A backslash as the last
      // character runs off the end and counts as unclosed.
      ++i;
    } else if (text[i] == '"') {
      std::string_view quoted = text.substr(0, i + 1);
      text.remove_prefix(i + 1);
      return quoted;
    }
  }
  return std::nullopt;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

// The media type in the form the table serves ("type/subtype; name=value", names lower-cased, "charset=utf-8"
// added to text types that lack it); nullopt when it does not parse.
std::optional<std::string> NormalizeMediaType(std::string_view text) {
  // The Take helpers advance `text` past what they return, so from here on its front is the next
  // unread character.
  std::string_view type = TakeToken(text);
  if (type.empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  std::string_view subtype = TakeToken(text);
  if (subtype.empty()) return std::nullopt;

  std::string out = ascii::ToLower(type) + "/" + ascii::ToLower(subtype);
  const bool is_text = out.starts_with("text/");
  bool has_charset = false;
  // Lower-cased names seen so far; a repeated parameter, as in "a=1;A=2", rejects the whole type.
  std::vector<std::string> names;
  for (;;) {
    SkipBlanks(text);
    if (text.empty()) break;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    SkipBlanks(text);
    if (text.empty()) break;  // A trailing ";" is tolerated.
    std::string name = ascii::ToLower(TakeToken(text));
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    std::string_view value;
    // A quoted value keeps its quotes and escapes and is copied through unchanged. Unlike a bare
    // token it may be empty: `a=""` passes, `a=` does not.
    if (!text.empty() && text.front() == '"') {
      std::optional<std::string_view> quoted = TakeQuoted(text);
      if (!quoted) return std::nullopt;
      value = *quoted;
    } else {
      value = TakeToken(text);
      if (value.empty()) return std::nullopt;
    }
    for (const std::string& seen : names) {
      if (seen == name) return std::nullopt;
    }
    has_charset = has_charset || name == "charset";
    out.append("; ").append(name).append("=").append(value);
    names.push_back(std::move(name));
  }
  // "Text/Plain" comes out as "text/plain; charset=utf-8", while a charset given in the input is
  // kept with its value as written.
  if (is_text && !has_charset) out.append("; charset=utf-8");
  return out;
}

}  // namespace

MediaTypeTable MediaTypeTable::Load(const std::vector<std::string>& files) {
  MediaTypeTable table;
  // Later entries replace earlier ones, so the built-ins must go in first for the files to
  // override them, and a later file wins over an earlier one.
  for (const auto& [extension, type] : kBuiltIns) table.Set(extension, type);
  for (const std::string& file : files) table.AddFile(file);
  return table;
}

std::string_view MediaTypeTable::Lookup(std::string_view extension) const {
  // The returned view points into the table's own strings, so it holds only while the table lives
  // and the entry is not replaced.
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  // Extensions are short: lower-case on the stack unless one is not.
  std::array<char, 32> buffer;
  std::string heap;
  std::string_view lower;
  // Up to 32 characters fit the buffer and avoid an allocation. `buffer` and `heap` are declared
  // outside the branches because `lower` refers to one of them until the search below is done.
  if (extension.size() <= buffer.size()) {
    for (std::size_t i = 0; i < extension.size(); ++i) buffer[i] = ascii::ToLower(extension[i]);
    lower = std::string_view(buffer.data(), extension.size());
  } else {
    heap = ascii::ToLower(extension);
    lower = heap;
  }
  if (auto it = lower_.find(lower); it != lower_.end()) return it->second;
  return {};
}

// Both maps must be written together. ".Z" is stored as ".Z" and ".z"; if ".z" is set later, it
// replaces the lower-case entry but leaves the exact ".Z" alone.
void MediaTypeTable::Set(std::string_view extension, std::string_view type) {
  exact_.insert_or_assign(std::string(extension), std::string(type));
  lower_.insert_or_assign(ascii::ToLower(extension), std::string(type));
}

void MediaTypeTable::AddFile(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened makes the first getline fail, so the loop body never runs.
  std::string line;
  while (std::getline(in, line)) AddLine(line);
}

void MediaTypeTable::AddLine(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    SkipBlanks(line);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  // A type without extensions adds nothing. Fields are never empty, since blanks are skipped
  // before one is cut, so front() is valid here and in the loop below.
  if (fields.size() < 2 || fields[0].front() == '#') return;
  std::optional<std::string> type = NormalizeMediaType(fields[0]);
  if (!type) return;
  // A field starting with '#' begins a comment: "image/png png #old x" stores ".png" alone.
  for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
    std::string extension(1, '.');
    extension += fields[i];
    Set(extension, *type);
  }
}

std::string_view TypeByExtension(std::string_view extension) {
  // Initialized once, even when threads race to the first call, and const afterwards. It lives
  // until the process exits, so callers may keep the returned view until then.
  static const MediaTypeTable table =
      MediaTypeTable::Load({"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"});
  return table.Lookup(extension);
}

}  // namespace velk::http
