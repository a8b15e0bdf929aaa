/*
 * Turns the raw query of the listing and folders routes into checked values, builds the SQL
 * condition for the listing, and writes the target of the next page. Both parsers run the same
 * loop, which splits, decodes and filters the parameters, and give it a callback that checks each
 * value and stores it once. Rules that involve a whole path or two parameters wait until the loop
 * is done, since parameters may come in any order. The page targets are encoded so that the
 * parsers read back the same values.
 */
#include "files/list_query.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <source_location>

#include "module/errors/errors.hpp"
#include "platform/json/writer.hpp"

namespace velk::files {

namespace {

// The default argument is evaluated at the call, so the error carries the line of the check that
// failed, not of this function.
[[noreturn]] void RaiseInvalid(std::string_view name, std::string_view why,
                               std::source_location where = std::source_location::current()) {
  throw errors::StatusError(error::Error("invalid query parameter " + std::string(name) + ": " + std::string(why)), 400,
                            {where.file_name(), static_cast<unsigned>(where.line())});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte. Nothing when an escape is broken.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it, while
      // "%41" passes and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Canonical decimal only (no sign, blank or leading zero), from `low` to `high`.
std::uint64_t Number(std::string_view name, std::string_view text, std::uint64_t low, std::uint64_t high) {
  const std::string range = "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  // A lone "0" passes this test and is left to the range check; "007" and an empty value stop
  // here.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) RaiseInvalid(name, range);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test catches trailing text such as "12x", and `ec` catches both a leading sign and a
  // number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) RaiseInvalid(name, range);
  return value;
}

// The value is parsed before this is called, so a repeated parameter with a bad second value
// reports the bad value, not the repetition.
template <typename T>
void SetOnce(std::optional<T>& slot, std::string_view name, T value) {
  if (slot) RaiseInvalid(name, "given more than once");
  slot = std::move(value);
}

constexpr std::uint64_t kMaxId = 4'294'967'295;  // the columns are int unsigned

// Reverses Decode: a blank becomes "%20" and "+" becomes "%2B", which would otherwise read back as
// a blank. "/" stays as it is to keep paths readable.
void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

// Hands each parameter whose name is in `known` to `take(name, value)`, decoded; the others are ignored.
template <typename Take>
void ForEachParameter(std::string_view raw_query, std::initializer_list<std::string_view> known, Take take) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // Without "=", `eq` is npos, so the whole pair is the name and the value is empty: "path"
    // means the same as "path=".
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = Decode(pair.substr(0, eq));
    if (!key) continue;  // not a name this route knows
    const std::string_view name = *key;
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    const std::optional<std::string> value =
        Decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A broken escape is an error only in the value of a known parameter; unknown ones are skipped
    // before their value is decoded.
    if (!value) RaiseInvalid(name, "broken percent escape");
    take(name, *value);
  }
}

// Why `path` names no folder below a storage's top, or nothing when it does.
std::optional<std::string_view> WhyNotFolder(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.back() != '/') return "must end in \"/\" (a folder, not a file name prefix)";
  if (path.front() == '/') return "must be relative to the storage, without a leading \"/\"";
  // The path is known to end in "/", so find always succeeds and each round drops one segment:
  // "a/../b/" yields "a", then ".." and is refused. Empty segments, as in "a//b/", pass.
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return "must not have \".\" or \"..\" segments";
    rest = rest.substr(slash + 1);
  }
  return std::nullopt;
}

}  // namespace

ListQuery ParseListQuery(std::string_view raw_query) {
  ListQuery query;
  std::optional<std::uint64_t> depth;
  ForEachParameter(raw_query, {"limit", "after", "storage", "type", "path", "depth"},
                   [&](std::string_view name, const std::string& value) {
                     if (name == "limit") {
                       SetOnce(query.limit, name, Number(name, value, 1, kMaxPageSize));
                     } else if (name == "after") {
                       SetOnce(query.after, name, Number(name, value, 0, kMaxId));
                     } else if (name == "storage") {
                       SetOnce(query.storage, name, Number(name, value, 0, kMaxId));
                     } else if (name == "type") {
                       // The cast makes the value's type match the slot's, which SetOnce needs to
                       // deduce T; the range 0 to 3 makes it lossless.
                       SetOnce(query.type, name, static_cast<std::int64_t>(Number(name, value, 0, 3)));
                     } else if (name == "depth") {
                       if (value != "1") RaiseInvalid(name, "must be 1");
                       SetOnce(depth, name, std::uint64_t{1});
                     } else {
                       // This branch takes whatever name is left, so a name added to the list
                       // above needs its own branch. The check runs on decoded bytes, since an
                       // escape such as "%FF" can produce invalid text.
                       if (!json::IsValidUtf8(value)) RaiseInvalid(name, "must be UTF-8 text");
                       SetOnce(query.path, name, value);
                     }
                   });
  // An empty path counts as given, so "path=&depth=1" selects the records directly at the top.
  if (depth && !query.path) RaiseInvalid("depth", "needs path");
  query.direct_only = depth.has_value();
  return query;
}

FolderQuery ParseFolderQuery(std::string_view raw_query) {
  FolderQuery query;
  // Kept apart from `query.path`, a plain string that could not tell an empty path from one not
  // given, so SetOnce could miss a repetition.
  std::optional<std::string> path;
  ForEachParameter(raw_query, {"limit", "after", "path"}, [&](std::string_view name, const std::string& value) {
    if (name == "limit") {
      SetOnce(query.limit, name, Number(name, value, 1, kMaxPageSize));
      return;
    }
    if (!json::IsValidUtf8(value)) RaiseInvalid(name, "must be UTF-8 text");
    SetOnce(name == "after" ? query.after : path, name, value);
  });
  if (path) {
    if (const auto why = WhyNotFolder(*path)) RaiseInvalid("path", *why);
    query.path = std::move(*path);
  }
  return query;
}

// Placeholders are bound by position, so each test must append its parameters in the same order as
// its text.
orm::Condition ListCondition(const ListQuery& query) {
  orm::Condition condition;
  const auto add = [&condition](std::string_view test) {
    if (!condition.text.empty()) condition.text += " AND ";
    condition.text += test;
  };
  if (query.after) {
    add("`id` > ?");
    condition.params.emplace_back(*query.after);
  }
  if (query.storage) {
    add("`storage_id` = ?");
    condition.params.emplace_back(*query.storage);
  }
  if (query.type) {
    add("`file_type` = ?");
    condition.params.emplace_back(*query.type);
  }
  if (query.path) {
    // A binary collation compares code points, and the length test keeps its padding of the shorter side with blanks
    // from matching "ab" to the prefix "ab ". No LIKE, so "%" and "_" stand for themselves.
    add(kPathPrefixTest);
    for (int i = 0; i < kPathPrefixParams; ++i) condition.params.emplace_back(*query.path);
    if (query.direct_only) {
      // With path "a/" the search starts at character 3: "a/b.txt" has no further "/" and is kept,
      // while "a/b/c.txt" has one at 4 and is dropped.
      add("LOCATE('/', `relative_path`, CHAR_LENGTH(?) + 1) = 0");
      condition.params.emplace_back(*query.path);
    }
  }
  return condition;
}

// The query's own `after` is left out, because the parser refuses it twice. Ending with `after`
// lets each optional part close with "&": limit 50, type 2 and last ID 981 give
// "?limit=50&type=2&after=981".
std::string NextPageTarget(std::string_view base, const ListQuery& query, std::uint64_t last_id) {
  std::string target(base);
  target += '?';
  if (query.limit) target += "limit=" + std::to_string(*query.limit) + "&";
  if (query.storage) target += "storage=" + std::to_string(*query.storage) + "&";
  if (query.type) target += "type=" + std::to_string(*query.type) + "&";
  if (query.path) {
    target += "path=";
    AppendEncoded(target, *query.path);
    target += '&';
  }
  if (query.direct_only) target += "depth=1&";
  target += "after=" + std::to_string(last_id);
  return target;
}

std::string NextFolderPageTarget(std::string_view base, const FolderQuery& query, std::string_view last_name) {
  std::string target(base);
  // The path is written even when empty, which ParseFolderQuery reads as the top, so the later
  // parts can all start with "&".
  target += "?path=";
  AppendEncoded(target, query.path);
  if (query.limit) target += "&limit=" + std::to_string(*query.limit);
  target += "&after=";
  AppendEncoded(target, last_name);
  return target;
}

}  // namespace velk::files
