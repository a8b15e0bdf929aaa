/*
 * Turns the raw query strings of the file and folder listings into checked values, and those
 * values into SQL text with its parameters and into links to the next page. ParseListQuery and
 * ParseFolderQuery split, decode and check the parameters and throw a 400 error at the first bad
 * one. ListCondition and ListOrderTerms build the filter and the sort order from the parsed query;
 * they share KeyExpression, because a cursor resumes correctly only where both sort by the same
 * key. The NextPageTarget overloads and NextFolderPageTarget write links that the parsers accept
 * again, so a change to a parameter's form has to be made on both sides.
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
// refused the value, not a line in this helper.
[[noreturn]] void RaiseInvalid(std::string_view name, std::string_view why,
                               std::source_location where = std::source_location::current()) {
  throw errors::StatusError(error::Error("invalid query parameter " + std::string(name) + ": " + std::string(why)), 400,
                            {where.file_name(), static_cast<unsigned>(where.line())});
}

// Gives -1 for anything but a hex digit, which Decode takes as a broken escape.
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
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" stops
      // here before a read past the end.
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
  // from_chars would accept leading zeros, so they are refused here; "0" alone passes when the
  // range allows it.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) RaiseInvalid(name, range);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12x", and from_chars reports a number too large
  // for 64 bits through ec, so `value` is compared only after a full parse.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) RaiseInvalid(name, range);
  return value;
}

// A repeated parameter is refused even when both values agree, so no rule about the first or last
// one winning is needed.
template <typename T>
void SetOnce(std::optional<T>& slot, std::string_view name, T value) {
  if (slot) RaiseInvalid(name, "given more than once");
  slot = std::move(value);
}

constexpr std::uint64_t kMaxId = 4'294'967'295;  // the columns are int unsigned

// Percent-encodes each byte outside the URL's unreserved characters, keeping "/" readable in
// paths. Decode reverses it: a blank becomes "%20" and "+" becomes "%2B", which matters because
// Decode reads a bare "+" as a blank.
void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Through unsigned char, because a plain char may be negative for bytes from 0x80 and would
    // then index outside kHex when shifted.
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
    // The text is split before it is decoded, so an escaped "%26" or "%3D" stays part of its name
    // or value. Only the first "=" separates; later ones belong to the value.
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = Decode(pair.substr(0, eq));
    if (!key) continue;  // not a name this route knows
    const std::string_view name = *key;
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    // A name without "=" counts as given with an empty value, so a bare "limit" is refused by
    // Number while a bare "q" is an empty search.
    const std::optional<std::string> value =
        Decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) RaiseInvalid(name, "broken percent escape");
    take(name, *value);
  }
}

// Why `path` names no folder below a storage's top, or nothing when it does.
std::optional<std::string_view> WhyNotFolder(std::string_view path) {
  // The empty path stands for the storage's top.
  if (path.empty()) return std::nullopt;
  if (path.back() != '/') return "must end in \"/\" (a folder, not a file name prefix)";
  if (path.front() == '/') return "must be relative to the storage, without a leading \"/\"";
  // The path is known to end in "/", so find succeeds on each pass and the loop ends with nothing
  // left. "a/../" yields the segments "a" and "..", and the second is refused.
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return "must not have \".\" or \"..\" segments";
    rest = rest.substr(slash + 1);
  }
  return std::nullopt;
}

// Only ASCII blanks, which never occur inside a multi-byte UTF-8 character, so splitting valid
// text at them leaves valid words.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of q: runs of anything but blanks. Punctuation is part of a word and matches itself.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Where each character of valid UTF-8 text starts, and its end.
std::vector<std::size_t> CharacterStarts(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are skipped. "é1" takes three bytes and gives 0,
  // 2, 3: two characters and the end, so the list is one longer than the character count.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

constexpr std::size_t kGramSize = 3;
// A few grams of each word are enough to find few candidates; the name test then decides. More joins cost more
// than they save.
constexpr std::size_t kGramsPerWord = 4;
// The limit for the whole search, not for one word. Two long words can use it up; later words are
// then left to the name test alone.
constexpr std::size_t kMaxGrams = 8;

// The three-character pieces the name index is looked up by: from each word of at least three characters, up to
// kGramsPerWord spread over it (its first and last among them).
std::vector<std::string> SearchGrams(const std::vector<std::string>& words) {
  std::vector<std::string> grams;
  for (const std::string& word : words) {
    const std::vector<std::size_t> starts = CharacterStarts(word);
    const std::size_t characters = starts.size() - 1;
    // A shorter word has no piece in the index; ListCondition still tests it against the name.
    if (characters < kGramSize) continue;
    const std::size_t windows = characters - kGramSize + 1;
    const std::size_t picked = std::min(windows, kGramsPerWord);
    for (std::size_t k = 0; k < picked && grams.size() < kMaxGrams; ++k) {
      // Spreads the picks evenly from the first window to the last. A word of 10 characters has 8
      // windows and 4 picks, at 0, 2, 4 and 7. A single pick is handled apart because the divisor
      // would be 0.
      const std::size_t at = picked == 1 ? 0 : k * (windows - 1) / (picked - 1);
      // Cut by character starts, not by bytes, so a gram is three whole characters. `at` is at
      // most characters - 3, so starts[at + kGramSize] is at worst the end entry.
      std::string gram = word.substr(starts[at], starts[at + kGramSize] - starts[at]);
      if (std::find(grams.begin(), grams.end(), gram) == grams.end()) grams.push_back(std::move(gram));
    }
  }
  return grams;
}

// The spelling used in the order parameter and inside cursors. OrderNamed finds an order by
// comparing with these names, so both directions of the mapping change together here.
std::string_view OrderName(const ListOrder& order) {
  switch (order.key) {
    case SortKey::kName:
      return order.descending ? "-name" : "name";
    case SortKey::kModified:
      return order.descending ? "-modified" : "modified";
    case SortKey::kSize:
      break;
  }
  return order.descending ? "-size" : "size";
}

std::optional<ListOrder> OrderNamed(std::string_view text) {
  for (const SortKey key : {SortKey::kName, SortKey::kModified, SortKey::kSize}) {
    for (const bool descending : {false, true}) {
      const ListOrder order{key, descending};
      if (OrderName(order) == text) return order;
    }
  }
  return std::nullopt;
}

// The key an order sorts by, as SQL on a row of `files`; the media facts come from their own table, NULL when a
// record has none.
std::string_view KeyExpression(SortKey key) {
  // These expressions must sort as the cursor compares: ListCondition and ListOrderTerms both use
  // them. MAX makes each subquery give one value, and NULL when no row matches.
  switch (key) {
    case SortKey::kName:
      return "SUBSTRING_INDEX(`relative_path`, '/', -1)";
    case SortKey::kModified:
      return "(SELECT MAX(`m`.`modified_at`) FROM `file_media` `m` WHERE `m`.`file_id` = `files`.`id`)";
    case SortKey::kSize:
      break;
  }
  return "(SELECT MAX(`m`.`size`) FROM `file_media` `m` WHERE `m`.`file_id` = `files`.`id`)";
}

// A size as decimal text: an optional sign and digits.
bool IsSizeKey(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  // The length is checked after the sign is removed: up to 20 digits, which fit the DECIMAL(65,0)
  // that ListCondition casts the key to.
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A time as the database writes a DATETIME: "YYYY-MM-DD hh:mm:ss", then up to six decimals.
bool IsTimeKey(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const std::string_view rest = text.substr(kShape.size());
  if (rest.empty()) return true;
  // The rest counts the dot, so 2 to 7 characters mean one to six decimals, matching the
  // DATETIME(6) of the cursor's cast.
  return rest[0] == '.' && rest.size() >= 2 && rest.size() <= 7 &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 with the URL's alphabet and no padding.
std::string Base64Url(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Old bits may shift out of the top: fewer than 6 are still pending here, so only the low 14
    // matter.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64[(buffer >> bits) & 0x3F];
    }
  }
  // Pads the last bits with zeros on the right. "a" is 01100001: 011000 gives "Y", and the
  // remaining 01 becomes 010000, "Q", so the result is "YQ".
  if (bits > 0) out += kBase64[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const char* found = std::find(kBase64, kBase64 + 64, c);
    if (found == kBase64 + 64) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(found - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Left-over bits beyond a byte must be zero, so that each cursor has one spelling.
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The text must be valid UTF-8; the callers check that first.
std::size_t CharacterCount(std::string_view text) { return CharacterStarts(text).size() - 1; }

void AppendParameter(std::string& target, std::string_view name, std::string_view value) {
  target += name;
  target += '=';
  AppendEncoded(target, value);
  target += '&';
}

// The parameters both kinds of next page carry over, each followed by "&".
void AppendFilters(std::string& target, const ListQuery& query) {
  // `after`, `order` and `cursor` are left out, since the two NextPageTarget overloads treat them
  // differently.
  if (query.limit) target += "limit=" + std::to_string(*query.limit) + "&";
  if (query.storage) target += "storage=" + std::to_string(*query.storage) + "&";
  if (query.type) target += "type=" + std::to_string(*query.type) + "&";
  if (query.path) AppendParameter(target, "path", *query.path);
  if (query.direct_only) target += "depth=1&";
  if (query.q) AppendParameter(target, "q", *query.q);
}

}  // namespace

ListQuery ParseListQuery(std::string_view raw_query) {
  ListQuery query;
  // Kept apart from the query so that SetOnce can notice a repeat, and so that both are judged
  // once the whole text is read.
  std::optional<std::uint64_t> depth;
  std::optional<std::string> cursor;
  ForEachParameter(raw_query, {"limit", "after", "storage", "type", "path", "depth", "q", "order", "cursor"},
                   [&](std::string_view name, const std::string& value) {
                     if (name == "limit") {
                       SetOnce(query.limit, name, Number(name, value, 1, kMaxPageSize));
                     } else if (name == "after") {
                       SetOnce(query.after, name, Number(name, value, 0, kMaxId));
                     } else if (name == "storage") {
                       SetOnce(query.storage, name, Number(name, value, 0, kMaxId));
                     } else if (name == "type") {
                       SetOnce(query.type, name, static_cast<std::int64_t>(Number(name, value, 0, 3)));
                     } else if (name == "depth") {
                       if (value != "1") RaiseInvalid(name, "must be 1");
                       SetOnce(depth, name, std::uint64_t{1});
                     } else if (name == "order") {
                       const std::optional<ListOrder> order = OrderNamed(value);
                       if (!order) RaiseInvalid(name, "must be one of name, -name, modified, -modified, size, -size");
                       SetOnce(query.order, name, *order);
                     } else if (name == "cursor") {
                       SetOnce(cursor, name, value);
                     } else if (name == "q") {
                       // Checked before the characters are counted, because CharacterCount relies
                       // on valid UTF-8.
                       if (!json::IsValidUtf8(value)) RaiseInvalid(name, "must be UTF-8 text");
                       if (CharacterCount(value) > kMaxSearchLength)
                         RaiseInvalid(name, "must be at most " + std::to_string(kMaxSearchLength) + " characters");
                       SetOnce(query.q, name, value);
                     } else {
                       // Only "path" reaches this branch: ForEachParameter passes on just the
                       // names listed above. A new name needs its own branch.
                       if (!json::IsValidUtf8(value)) RaiseInvalid(name, "must be UTF-8 text");
                       SetOnce(query.path, name, value);
                     }
                   });
  // These checks wait until the loop is done, because "depth" may stand before "path" and "cursor"
  // before "order".
  if (depth && !query.path) RaiseInvalid("depth", "needs path");
  query.direct_only = depth.has_value();
  // A q of blanks alone gives no words and so filters nothing, though the next page's link still
  // carries it.
  if (query.q) query.words = Words(*query.q);
  if (cursor) {
    if (!query.order) RaiseInvalid("cursor", "needs order");
    query.cursor = DecodeCursor(*cursor);
    if (!query.cursor) RaiseInvalid("cursor", "is not one a listing's next page gave");
    // The cursor's key is a value of its own order; compared with another column or in the other
    // direction, it would resume at the wrong place.
    if (query.cursor->order.key != query.order->key || query.cursor->order.descending != query.order->descending)
      RaiseInvalid("cursor", "belongs to another order");
  }
  return query;
}

FolderQuery ParseFolderQuery(std::string_view raw_query) {
  FolderQuery query;
  std::optional<std::string> path;
  ForEachParameter(raw_query, {"limit", "after", "path"}, [&](std::string_view name, const std::string& value) {
    if (name == "limit") {
      SetOnce(query.limit, name, Number(name, value, 1, kMaxPageSize));
      return;
    }
    if (!json::IsValidUtf8(value)) RaiseInvalid(name, "must be UTF-8 text");
    // Both are texts with the same check, so the name only picks the slot. An empty `after` is
    // still a set value.
    SetOnce(name == "after" ? query.after : path, name, value);
  });
  if (path) {
    if (const auto why = WhyNotFolder(*path)) RaiseInvalid("path", *why);
    query.path = std::move(*path);
  }
  return query;
}

// Joins one test per given parameter with AND; a query without filters leaves the text empty. The
// placeholders are positional, so each test must add its parameters in the order its question
// marks appear in the text.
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
    AddPathPrefixParams(condition.params, *query.path);
    if (query.direct_only) {
      // Searching from just behind the prefix, a further "/" means a deeper folder. For "a/b/" the
      // search starts at character 5: "a/b/c.txt" has none and stays, "a/b/c/d.txt" has one and
      // drops out.
      add("LOCATE('/', `relative_path`, CHAR_LENGTH(?) + 1) = 0");
      condition.params.emplace_back(*query.path);
    }
  }
  // The name index narrows the records to those that hold a few pieces of the words; the name test decides, under
  // the column's collation (case and accents ignored), with "%" and "_" escaped.
  const std::vector<std::string> grams = SearchGrams(query.words);
  if (!grams.empty()) {
    std::string test = "`id` IN (SELECT `g0`.`file_id` FROM `file_name_grams` `g0`";
    // The joins stand before the WHERE in the text, so the parameters go in as grams 1, 2 and so
    // on, with gram 0 last.
    for (std::size_t i = 1; i < grams.size(); ++i) {
      const std::string alias = "`g" + std::to_string(i) + "`";
      test += " JOIN `file_name_grams` " + alias + " ON " + alias + ".`file_id` = `g0`.`file_id` AND " + alias +
              ".`gram` = ?";
      condition.params.emplace_back(grams[i]);
    }
    test += " WHERE `g0`.`gram` = ?)";
    condition.params.emplace_back(grams[0]);
    add(test);
  }
  for (const std::string& word : query.words) {
    // Each word must occur somewhere in the file name, in any order. The escape character has to
    // be the one LikeLiteral writes.
    add("SUBSTRING_INDEX(`relative_path`, '/', -1) LIKE ? ESCAPE '!'");
    condition.params.emplace_back("%" + LikeLiteral(word) + "%");
  }
  if (query.cursor) {
    const std::string key(KeyExpression(query.cursor->order.key));
    const std::string_view beyond = query.cursor->order.descending ? " < " : " > ";
    // The size and time keys travel as text and are cast back, so that they compare as number and
    // time rather than as strings.
    const std::string value = query.cursor->order.key == SortKey::kName   ? "?"
                              : query.cursor->order.key == SortKey::kSize ? "CAST(? AS DECIMAL(65,0))"
                                                                          : "CAST(? AS DATETIME(6))";
    // With a key, the rest of the listing is the records beyond it, those equal to it with an ID
    // beyond the cursor's, and those without a key. The key is bound twice, then the ID.
    if (query.cursor->key) {
      // Records without a key come last in either direction.
      add("(" + key + " IS NULL OR " + key + std::string(beyond) + value + " OR (" + key + " = " + value + " AND `id`" +
          std::string(beyond) + "?))");
      condition.params.emplace_back(*query.cursor->key);
      condition.params.emplace_back(*query.cursor->key);
    } else {
      // The cursor already stands among the records without a key, which come last, so only their
      // IDs still decide.
      add("(" + key + " IS NULL AND `id`" + std::string(beyond) + "?)");
    }
    condition.params.emplace_back(query.cursor->id);
  }
  return condition;
}

// Adds the four values kPathPrefixTest takes, the escaped pattern first and then the plain prefix
// three times. Call it exactly where that test stands among the other placeholders, as
// ListCondition and ListFolders do.
void AddPathPrefixParams(std::vector<sql::Value>& params, const std::string& prefix) {
  // The LIKE is only there to let an index on the path find the range; the byte test after it decides.
  params.emplace_back(LikeLiteral(prefix) + "%");
  for (int i = 0; i < 3; ++i) params.emplace_back(prefix);
}

// Escapes with "!", itself included: "50%_a!" becomes "50!%!_a!!". The pattern needs ESCAPE '!' in
// its statement.
std::string LikeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '!') out += '!';
    out += c;
  }
  return out;
}

std::string ListOrderTerms(const ListQuery& query) {
  if (!query.order) return {};
  const std::string key(KeyExpression(query.order->key));
  const std::string_view direction = query.order->descending ? " DESC" : "";
  // `IS NULL` gets no direction: it is 0 for records with a key and 1 for the others, so those
  // without one come last both ways. The ID follows the key's direction, as the cursor's
  // comparison expects, and makes the order total.
  return key + " IS NULL, " + key + std::string(direction) + ", `id`" + std::string(direction);
}

// Reads the key as the database's own text, in the forms IsSizeKey and IsTimeKey accept. Sorting
// by name needs no statement and gives empty text, as the name can be taken from the path.
std::string CursorKeyStatement(SortKey key) {
  switch (key) {
    case SortKey::kName:
      return {};
    case SortKey::kModified:
      return "SELECT CAST(MAX(`modified_at`) AS CHAR) FROM `file_media` WHERE `file_id` = ?";
    case SortKey::kSize:
      break;
  }
  return "SELECT CAST(MAX(`size`) AS CHAR) FROM `file_media` WHERE `file_id` = ?";
}

// The same part that SUBSTRING_INDEX with '/' and -1 takes in SQL: behind the last "/", or the
// whole path when it has none.
std::string_view FileName(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

std::string EncodeCursor(const ListCursor& cursor) {
  std::string text(OrderName(cursor.order));
  text += ':' + std::to_string(cursor.id) + ':';
  // "=" marks a key and "-" its absence, so an empty key stays distinct from none. Record 42
  // sorted by descending size 1000 gives "-size:42:=1000", or "-size:42:-" without a size.
  text += cursor.key ? "=" + *cursor.key : "-";
  return Base64Url(text);
}

std::optional<ListCursor> DecodeCursor(std::string_view text) {
  const std::optional<std::string> bytes = FromBase64Url(text);
  if (!bytes) return std::nullopt;
  const std::string_view all = *bytes;
  const std::size_t first = all.find(':');
  // Only the first two colons separate; the key comes last and may hold colons itself, as times
  // do.
  const std::size_t second = first == std::string_view::npos ? first : all.find(':', first + 1);
  // Requires at least one character behind the second colon, which rest[0] below depends on.
  if (second == std::string_view::npos || second + 1 >= all.size()) return std::nullopt;
  ListCursor cursor;
  const std::optional<ListOrder> order = OrderNamed(all.substr(0, first));
  if (!order) return std::nullopt;
  cursor.order = *order;
  const std::string_view id = all.substr(first + 1, second - first - 1);
  if (id.empty() || (id.size() > 1 && id[0] == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), cursor.id);
  if (ec != std::errc() || end != id.data() + id.size() || cursor.id > kMaxId) return std::nullopt;
  const std::string_view rest = all.substr(second + 1);
  if (rest == "-") return cursor;
  if (rest[0] != '=') return std::nullopt;
  const std::string_view key = rest.substr(1);
  // The cursor comes back from the client, so its key must have the form its order's comparison or
  // cast expects.
  const bool valid = cursor.order.key == SortKey::kName
                         ? json::IsValidUtf8(key) && CharacterCount(key) <= kMaxSearchLength
                         : (cursor.order.key == SortKey::kSize ? IsSizeKey(key) : IsTimeKey(key));
  if (!valid) return std::nullopt;
  cursor.key = std::string(key);
  return cursor;
}

std::string NextPageTarget(std::string_view base, const ListQuery& query, std::uint64_t last_id) {
  std::string target(base);
  target += '?';
  AppendFilters(target, query);
  // The last ID replaces the request's own `after`, which AppendFilters leaves out; parsing would
  // refuse it twice.
  target += "after=" + std::to_string(last_id);
  return target;
}

std::string NextPageTarget(std::string_view base, const ListQuery& query, const ListCursor& cursor) {
  std::string target(base);
  target += '?';
  AppendFilters(target, query);
  // Written again because ParseListQuery refuses a cursor without its order.
  AppendParameter(target, "order", OrderName(cursor.order));
  // Here `after` is a filter beside the cursor and keeps its value from page to page.
  if (query.after) target += "after=" + std::to_string(*query.after) + "&";
  // Needs no escaping: the cursor's alphabet has only letters, digits, "-" and "_".
  target += "cursor=" + EncodeCursor(cursor);
  return target;
}

std::string NextFolderPageTarget(std::string_view base, const FolderQuery& query, std::string_view last_name) {
  std::string target(base);
  // Written even for the storage's top, where the empty value parses back to the empty path.
  target += "?path=";
  AppendEncoded(target, query.path);
  if (query.limit) target += "&limit=" + std::to_string(*query.limit);
  target += "&after=";
  AppendEncoded(target, last_name);
  return target;
}

}  // namespace velk::files
