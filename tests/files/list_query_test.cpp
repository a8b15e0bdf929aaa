/*
 * Checks how a listing's query string is read, turned into a statement's condition and carried to
 * the next page. ParseListQuery and ParseFolderQuery decode and check the raw text and throw a
 * StatusError with status 400 on bad input. ListCondition gives a text with placeholders and the
 * values for them, and NextPageTarget writes a query back as a URL that must parse to the same
 * query. Cursors pass through EncodeCursor and DecodeCursor on that way. Tables of cases feed
 * parameterised tests, and the operators defined first let those compare and print whole queries.
 */
#include "files/list_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "module/errors/errors.hpp"
#include "tests/support/case_name.hpp"

namespace velk::files {

// For the tables below; found by argument lookup, so outside the unnamed namespace.
bool operator==(const ListOrder& a, const ListOrder& b) { return a.key == b.key && a.descending == b.descending; }

// The key is compared as an optional, so a cursor without a key differs from one with an empty
// key. The round trip through a next page has to keep the two apart.
bool operator==(const ListCursor& a, const ListCursor& b) {
  return a.order == b.order && a.id == b.id && a.key == b.key;
}

// Compares field by field: a field added to ListQuery has to be added here as well, or the tests
// that compare a parsed query with the wanted one would pass without looking at it.
bool operator==(const ListQuery& a, const ListQuery& b) {
  return a.limit == b.limit && a.after == b.after && a.storage == b.storage && a.type == b.type && a.path == b.path &&
         a.direct_only == b.direct_only && a.q == b.q && a.words == b.words && a.order == b.order &&
         a.cursor == b.cursor;
}

// Printed when a comparison fails. The "=" before the key makes an empty key show as "=", while an
// absent one shows as "none".
std::ostream& operator<<(std::ostream& os, const ListCursor& c) {
  os << "{" << static_cast<int>(c.order.key) << (c.order.descending ? " desc " : " ") << c.id << " ";
  return os << (c.key ? "=" + *c.key : std::string("none")) << "}";
}

std::ostream& operator<<(std::ostream& os, const ListQuery& q) {
  // Takes an optional of any printable type and prints nothing for an empty one, so numbers, texts
  // and the cursor all go through it.
  const auto show = [&os](const char* name, const auto& slot) {
    if (slot) os << name << "=" << *slot << " ";
  };
  os << "{ ";
  show("limit", q.limit);
  show("after", q.after);
  show("storage", q.storage);
  show("type", q.type);
  show("path", q.path);
  if (q.direct_only) os << "depth=1 ";
  show("q", q.q);
  // The brackets show where the text was split, and any blank that was left inside a word.
  for (const std::string& word : q.words) os << "[" << word << "] ";
  if (q.order) os << "order=" << static_cast<int>(q.order->key) << (q.order->descending ? "desc " : " ");
  show("cursor", q.cursor);
  return os << "}";
}

namespace {

// Fills limit, after, storage, type and path and leaves direct_only, q, words, order and cursor as
// ListQuery sets them. Tests that need those assign them afterwards, parse a text or use Search.
ListQuery Query(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> after,
                std::optional<std::uint64_t> storage, std::optional<std::int64_t> type,
                std::optional<std::string> path) {
  ListQuery query;
  query.limit = limit;
  query.after = after;
  query.storage = storage;
  query.type = type;
  query.path = std::move(path);
  return query;
}

constexpr auto kNone = std::nullopt;

// The escapes and separators of the query string, which a server test reaches only through a whole listing.
struct ParseCase {
  std::string name;
  std::string raw;
  // Looked at only when error is empty, so the rows that must fail pass {}.
  ListQuery want;
  std::string error;  // when not empty: the 400's message

  // gtest prints the parameter with this, so a failure shows the row's name instead of the raw
  // bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

class ParseListQueryTest : public ::testing::TestWithParam<ParseCase> {};

// A row has either a query to compare or the message of a 400, and the early return keeps the two
// apart. An exception of another type than StatusError is not caught here, and gtest reports it as
// a failure.
TEST_P(ParseListQueryTest, ReadsTheQuery) {
  const ParseCase& c = GetParam();
  if (c.error.empty()) {
    const ListQuery got = ParseListQuery(c.raw);
    EXPECT_EQ(got, c.want);
    // Any() asks whether a value is present, not whether it differs from zero:
    // type=0&storage=0&after=0 must count, while &&& leaves nothing to count.
    EXPECT_EQ(got.Any(), c.want.limit || c.want.after || c.want.storage || c.want.type || c.want.path);
    return;
  }
  try {
    ParseListQuery(c.raw);
    ADD_FAILURE() << "accepted";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 400);
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// The range starts at 1, unlike that of after and storage, which accept 0.
const std::string kLimitRange = "must be a whole number from 1 to 10000";

// 4294967295 is 2^32 - 1, the highest key taken. 18446744073709551617 is 2^64 + 1, which would
// wrap to 1 in 64 bits and pass as a limit, so overflow must be refused. Names are decoded before
// they are matched: li%6dit is limit, and limit=1&%6Cimit=2 gives limit twice. A broken escape in
// a name makes it an unknown one, which is skipped, while one in a known parameter's value is
// refused. %C0%AF is a two-byte form of "/" that UTF-8 forbids. Of two bad parameters, the first
// in the text is named.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, ParseListQueryTest,
    ::testing::Values(
        ParseCase{"nothing", "", Query(kNone, kNone, kNone, kNone, kNone), ""},
        ParseCase{"separators alone", "&&&", Query(kNone, kNone, kNone, kNone, kNone), ""},
        ParseCase{"empty pairs between", "&limit=2&&after=3&", Query(2, 3, kNone, kNone, kNone), ""},
        ParseCase{"zero values still count", "type=0&storage=0&after=0", Query(kNone, 0, 0, 0, kNone), ""},
        ParseCase{"largest values", "limit=10000&after=4294967295&storage=4294967295&type=3",
                  Query(10000, 4294967295u, 4294967295u, 3, kNone), ""},
        ParseCase{"escaped digits", "limit=%31%30", Query(10, kNone, kNone, kNone, kNone), ""},
        ParseCase{"path without a value is the empty prefix", "path", Query(kNone, kNone, kNone, kNone, ""), ""},
        ParseCase{"plus is a blank", "path=a+b", Query(kNone, kNone, kNone, kNone, "a b"), ""},
        ParseCase{"escaped plus is a plus", "path=a%2Bb", Query(kNone, kNone, kNone, kNone, "a+b"), ""},
        ParseCase{"escaped separators", "path=%26x%3D1", Query(kNone, kNone, kNone, kNone, "&x=1"), ""},
        ParseCase{"only the first equals sign splits", "path=a=b", Query(kNone, kNone, kNone, kNone, "a=b"), ""},
        ParseCase{"lower-case escape", "path=%c3%b6", Query(kNone, kNone, kNone, kNone, "\xC3\xB6"), ""},
        ParseCase{"a broken name is no known name", "%zz=1&li%6dit=4", Query(4, kNone, kNone, kNone, kNone), ""},
        ParseCase{
            "escape cut short at the end", "limit=%3", {}, "invalid query parameter limit: broken percent escape"},
        ParseCase{"percent at the end", "path=a%", {}, "invalid query parameter path: broken percent escape"},
        ParseCase{"escape with no hex digits", "type=%g1", {}, "invalid query parameter type: broken percent escape"},
        ParseCase{"twice once escaped", "limit=1&%6Cimit=2", {}, "invalid query parameter limit: given more than once"},
        ParseCase{"path twice, both empty", "path&path=", {}, "invalid query parameter path: given more than once"},
        ParseCase{"escaped blank before a number",
                  "after=%201",
                  {},
                  "invalid query parameter after: must be a whole number from 0 to 4294967295"},
        ParseCase{"escaped sign",
                  "storage=%2B1",
                  {},
                  "invalid query parameter storage: must be a whole number from 0 to 4294967295"},
        ParseCase{"storage past the key range",
                  "storage=4294967296",
                  {},
                  "invalid query parameter storage: must be a whole number from 0 to 4294967295"},
        ParseCase{"type with a leading zero",
                  "type=00",
                  {},
                  "invalid query parameter type: must be a whole number from 0 to 3"},
        ParseCase{
            "limit past 64 bits", "limit=18446744073709551617", {}, "invalid query parameter limit: " + kLimitRange},
        ParseCase{"overlong UTF-8 in the path", "path=%C0%AF", {}, "invalid query parameter path: must be UTF-8 text"},
        ParseCase{"the first bad parameter is named",
                  "after=x&limit=0",
                  {},
                  "invalid query parameter after: must be a whole number from 0 to 4294967295"}),
    testing::CaseName{});

// The next page's target must read back as the same query with only `after` moved on, whatever bytes the path
// prefix holds: anything left raw that the reader decodes ("+", "%", "&", "=") would change the filter.
struct PrefixCase {
  std::string name;
  std::string path;

  friend std::ostream& operator<<(std::ostream& os, const PrefixCase& c) { return os << c.name; }
};

class NextPageTargetTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(NextPageTargetTest, ReadsBackAsTheSameQuery) {
  // The query already has after at 17, so the 42 has to replace it; both side by side would be
  // refused as given more than once.
  const ListQuery query = Query(5, 17, 2, 1, GetParam().path);
  const std::string base = "/api/v1/files";
  const std::string target = NextPageTarget(base, query, 42);
  // Stops the test if the target does not begin as expected, because the last check cuts off the
  // base and the "?" by their length.
  ASSERT_EQ(target.substr(0, base.size() + 1), base + "?");
  // It goes into a Link header between "<" and ">": visible ASCII only, no blank, no angle bracket or quote.
  EXPECT_TRUE(std::all_of(target.begin(), target.end(), [](char c) {
    // Bytes from 0x80 up fail this as well: where char is signed they are negative and so below
    // the blank, and where it is unsigned they are above 0x7F.
    return c > ' ' && c < 0x7F && c != '<' && c != '>' && c != '"';
  })) << target;
  ListQuery want = query;
  want.after = 42;
  EXPECT_EQ(ParseListQuery(std::string_view(target).substr(base.size() + 1)), want) << target;
}

// A raw %41 would read back as A, so its percent sign has to be escaped. Left raw, a&after=1 would
// end the path at a and add a second after. The NUL row passes the length 3, as the string would
// otherwise end after its first letter.
INSTANTIATE_TEST_SUITE_P(ListQuery, NextPageTargetTest,
                         ::testing::Values(PrefixCase{"empty", ""}, PrefixCase{"plain", "a/b.txt"},
                                           PrefixCase{"blank", "a b"}, PrefixCase{"plus", "a+b"},
                                           PrefixCase{"percent", "100%"}, PrefixCase{"what reads as an escape", "%41"},
                                           PrefixCase{"a parameter inside", "a&after=1"},
                                           PrefixCase{"equals sign", "x=y"}, PrefixCase{"fragment mark", "a#b"},
                                           PrefixCase{"question mark", "a?b"}, PrefixCase{"link delimiters", "<a>\""},
                                           PrefixCase{"unreserved marks", "~._-"},
                                           PrefixCase{"non-ASCII", "\xC3\xB6/\xE2\x82\xAC"},
                                           PrefixCase{"NUL", std::string("a\0b", 3)}, PrefixCase{"DEL", "\x7F"},
                                           PrefixCase{"tab", "tab\there"}),
                         testing::CaseName{});

// A type of 0 is kept because it was given, while absent parameters do not leave even their name
// behind.
TEST(NextPageTarget, LeavesOutWhatWasNotAsked) {
  EXPECT_EQ(NextPageTarget("/api/v1/files", Query(kNone, kNone, kNone, kNone, kNone), 9), "/api/v1/files?after=9");
  EXPECT_EQ(NextPageTarget("/api/v1/files", Query(kNone, kNone, kNone, 0, kNone), 9), "/api/v1/files?type=0&after=9");
}

struct ConditionCase {
  std::string name;
  ListQuery query;

  friend std::ostream& operator<<(std::ostream& os, const ConditionCase& c) { return os << c.name; }
};

class ListConditionTest : public ::testing::TestWithParam<ConditionCase> {};

// Each placeholder has its value, and no value of the client's reaches the statement's text.
TEST_P(ListConditionTest, BindsEveryValue) {
  const ListQuery& query = GetParam().query;
  const orm::Condition condition = ListCondition(query);
  // A value pasted into the text would bring its own "?" along, from rows such as a' OR 1=1 -- ?,
  // and the two counts would no longer match.
  EXPECT_EQ(static_cast<std::size_t>(std::count(condition.text.begin(), condition.text.end(), '?')),
            condition.params.size())
      << condition.text;
  // limit, order and q are left out on purpose of the rule: they filter nothing by themselves, and
  // q acts through its words.
  const bool filters = query.after || query.storage || query.type || query.path || !query.words.empty() || query.cursor;
  EXPECT_EQ(condition.text.empty(), !filters) << condition.text;
  // Searching for an empty string gives 0 and not npos, so an empty path has to be kept out of
  // this check.
  if (query.path && !query.path->empty()) {
    EXPECT_EQ(condition.text.find(*query.path), std::string::npos);
  }
}

// Zeros and an empty path are present values, so their rows must give a condition. The quoting
// text holds a quote, a comment mark and a placeholder, and is tried as a path, as search words
// and as a cursor's key. The rows built by a lambda set fields that Query has no argument for.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, ListConditionTest,
    ::testing::Values(ConditionCase{"nothing", Query(kNone, kNone, kNone, kNone, kNone)},
                      ConditionCase{"paging alone filters nothing", Query(10, kNone, kNone, kNone, kNone)},
                      ConditionCase{"after", Query(kNone, 3, kNone, kNone, kNone)},
                      ConditionCase{"storage zero", Query(kNone, kNone, 0, kNone, kNone)},
                      ConditionCase{"type zero", Query(kNone, kNone, kNone, 0, kNone)},
                      ConditionCase{"empty path", Query(kNone, kNone, kNone, kNone, "")},
                      ConditionCase{"quoting path", Query(kNone, kNone, kNone, kNone, "a' OR 1=1 -- ?")},
                      ConditionCase{"everything", Query(10, 1, 2, 3, "a/")},
                      ConditionCase{"depth one",
                                    [] {
                                      ListQuery q = Query(kNone, kNone, kNone, kNone, "a' OR 1=1 -- ?/");
                                      q.direct_only = true;
                                      return q;
                                    }()},
                      ConditionCase{"words", ParseListQuery("q=%27+OR+1%3D1+--+%3F+caf%C3%A9+ab")},
                      ConditionCase{"many long words",
                                    ParseListQuery("q=" + std::string(60, 'x') + "+" + std::string(60, 'y') + "+" +
                                                   std::string(60, 'z'))},
                      ConditionCase{"cursor with a key",
                                    [] {
                                      ListQuery q = ParseListQuery("order=-name");
                                      // The order is taken from the parsed query, so the query and
                                      // its cursor agree on the sort.
                                      q.cursor = ListCursor{*q.order, 4, "a' OR 1=1 -- ?"};
                                      return q;
                                    }()},
                      ConditionCase{"cursor without a key",
                                    [] {
                                      ListQuery q = ParseListQuery("order=size");
                                      q.cursor = ListCursor{*q.order, 4, std::nullopt};
                                      return q;
                                    }()}),
    testing::CaseName{});

TEST(NextPageTarget, KeepsDepth) {
  ListQuery query = Query(2, kNone, kNone, kNone, "a b/");
  query.direct_only = true;
  const std::string target = NextPageTarget("/f", query, 7);
  // A blank goes out as %20 and not as "+", the slash stays as it is, and after comes last.
  EXPECT_EQ(target, "/f?limit=2&path=a%20b/&depth=1&after=7");
  ListQuery want = query;
  want.after = 7;
  EXPECT_EQ(ParseListQuery(std::string_view(target).substr(3)), want);
}

// path, limit and after are the wanted fields, looked at only when error is empty. Here after is a
// text, not the number it is in ListQuery.
struct FolderCase {
  std::string name;
  std::string raw;
  std::string path;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> after;
  std::string error;  // when not empty: the 400's message

  friend std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.name; }
};

class ParseFolderQueryTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ParseFolderQueryTest, ReadsTheQuery) {
  const FolderCase& c = GetParam();
  if (c.error.empty()) {
    const FolderQuery got = ParseFolderQuery(c.raw);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.limit, c.limit);
    EXPECT_EQ(got.after, c.after);
    return;
  }
  try {
    ParseFolderQuery(c.raw);
    ADD_FAILURE() << "accepted";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 400);
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// ParseListQuery takes path=a+b as a plain prefix; a folder path is refused unless it is empty or
// ends in "/".
const std::string kNotFolder = "invalid query parameter path: must end in \"/\" (a folder, not a file name prefix)";
const std::string kDots = "invalid query parameter path: must not have \".\" or \"..\" segments";

// Segments are checked after decoding, so a/%2E%2E/ is refused as a dot-dot segment. Only a whole
// segment of one or two dots is refused: .a, b. and ...x pass. The value a+b%2F/ becomes a b//, so
// an empty segment after the first is accepted, while a lone "/" is refused for its leading slash.
// after= gives an empty text, which is not the same as no after at all.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, ParseFolderQueryTest,
    ::testing::Values(FolderCase{"nothing", "", "", kNone, kNone, ""},
                      FolderCase{"empty path", "path=", "", kNone, kNone, ""},
                      FolderCase{"nested", "path=a/b/", "a/b/", kNone, kNone, ""},
                      FolderCase{"escapes", "path=a+b%2F/&after=%C3%A9&limit=5", "a b//", 5, "\xC3\xA9", ""},
                      FolderCase{"dots inside names", "path=.a/b./...x/", ".a/b./...x/", kNone, kNone, ""},
                      FolderCase{"unknown parameters ignored", "depth=3&x", "", kNone, kNone, ""},
                      FolderCase{"empty after", "after=", "", kNone, "", ""},
                      FolderCase{"no trailing slash", "path=a/b", "", kNone, kNone, kNotFolder},
                      FolderCase{
                          "leading slash", "path=/", "", kNone, kNone,
                          "invalid query parameter path: must be relative to the storage, without a leading \"/\""},
                      FolderCase{"dot", "path=a/./", "", kNone, kNone, kDots},
                      FolderCase{"dot-dot first", "path=../", "", kNone, kNone, kDots},
                      FolderCase{"dot-dot escaped", "path=a/%2E%2E/", "", kNone, kNone, kDots},
                      FolderCase{"limit out of range", "limit=0", "", kNone, kNone,
                                 "invalid query parameter limit: must be a whole number from 1 to 10000"},
                      FolderCase{"after not UTF-8", "after=%C3", "", kNone, kNone,
                                 "invalid query parameter after: must be UTF-8 text"},
                      FolderCase{"after twice", "after=a&after=b", "", kNone, kNone,
                                 "invalid query parameter after: given more than once"}),
    testing::CaseName{});

// q is the decoded text as a whole and words are its pieces. A row states both, so a wrong split
// shows even when q is right.
ListQuery Search(std::optional<std::string> q, std::vector<std::string> words,
                 std::optional<ListOrder> order = std::nullopt) {
  ListQuery query;
  query.q = std::move(q);
  query.words = std::move(words);
  query.order = order;
  return query;
}

const std::string kOrders =
    "invalid query parameter order: must be one of name, -name, modified, -modified, size, -size";
// The same message answers an empty cursor and one that is no base64; a cursor given without order
// has a message of its own.
const std::string kBadCursor = "invalid query parameter cursor: is not one a listing's next page gave";
const std::string kLongQ = "invalid query parameter q: must be at most 255 characters";

// Repeats a piece of several characters, such as the escape %C3%A9, which the count constructor of
// std::string cannot do.
std::string Repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class ParseSearchTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSearchTest, ReadsTheQuery) {
  const ParseCase& c = GetParam();
  if (c.error.empty()) {
    const ListQuery got = ParseListQuery(c.raw);
    EXPECT_EQ(got, c.want);
    // The accepted rows all give q or order, and even a q with nothing in it counts as given.
    EXPECT_TRUE(got.Any());
    return;
  }
  try {
    ParseListQuery(c.raw);
    ADD_FAILURE() << "accepted";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 400);
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// %C3%A9 repeated 255 times is 255 characters in 510 bytes and passes, while 256 letters fail, so
// the limit counts characters after decoding. %ED%A0%80 would be the surrogate U+D800, which UTF-8
// does not allow. Blank, tab, line feed and carriage return split words, and runs of them give no
// empty words, though q keeps them. Order names must match exactly with "-" as the one sign, so
// Name and +name are refused. Giving the same order twice is refused even though both agree.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, ParseSearchTest,
    ::testing::Values(
        ParseCase{"two words", "q=caf%C3%A9+Paris", Search("caf\xC3\xA9 Paris", {"caf\xC3\xA9", "Paris"}), ""},
        ParseCase{"blanks of every kind split", "q=+a%09b%0A%0Dc++", Search(" a\tb\n\rc  ", {"a", "b", "c"}), ""},
        ParseCase{"punctuation belongs to the word", "q=100%25_x+%21", Search("100%_x !", {"100%_x", "!"}), ""},
        ParseCase{"empty", "q=", Search("", {}), ""}, ParseCase{"only blanks", "q=+%20+", Search("   ", {}), ""},
        ParseCase{"as long as a name may be", "q=" + std::string(255, 'a'),
                  Search(std::string(255, 'a'), {std::string(255, 'a')}), ""},
        ParseCase{"characters are counted, not bytes", "q=" + Repeated("%C3%A9", 255),
                  Search(Repeated("\xC3\xA9", 255), {Repeated("\xC3\xA9", 255)}), ""},
        ParseCase{"one character too long", "q=" + std::string(256, 'a'), {}, kLongQ},
        ParseCase{"ten thousand characters", "q=" + std::string(10'000, 'a'), {}, kLongQ},
        ParseCase{"not UTF-8", "q=%FF", {}, "invalid query parameter q: must be UTF-8 text"},
        ParseCase{"a surrogate", "q=%ED%A0%80", {}, "invalid query parameter q: must be UTF-8 text"},
        ParseCase{"twice", "q=a&q=b", {}, "invalid query parameter q: given more than once"},
        ParseCase{"order by name", "order=name", Search(kNone, {}, ListOrder{SortKey::kName, false}), ""},
        ParseCase{"order by name, down", "order=-name", Search(kNone, {}, ListOrder{SortKey::kName, true}), ""},
        ParseCase{"order by modified", "order=modified", Search(kNone, {}, ListOrder{SortKey::kModified, false}), ""},
        ParseCase{"order by size, down", "order=-size", Search(kNone, {}, ListOrder{SortKey::kSize, true}), ""},
        ParseCase{"order by an upper-case name", "order=Name", {}, kOrders},
        ParseCase{"order by the ID", "order=id", {}, kOrders},
        ParseCase{"order plus name", "order=%2Bname", {}, kOrders}, ParseCase{"order empty", "order=", {}, kOrders},
        ParseCase{"order twice", "order=name&order=name", {}, "invalid query parameter order: given more than once"},
        ParseCase{"cursor without order", "cursor=x", {}, "invalid query parameter cursor: needs order"},
        ParseCase{"cursor that is no base64", "order=name&cursor=%21%21", {}, kBadCursor},
        ParseCase{"cursor empty", "order=name&cursor=", {}, kBadCursor}),
    testing::CaseName{});

struct CursorCase {
  std::string name;
  ListCursor cursor;

  friend std::ostream& operator<<(std::ostream& os, const CursorCase& c) { return os << c.name; }
};

class CursorTest : public ::testing::TestWithParam<CursorCase> {};

// A next page's target reads back as the same query, with the cursor it was made with.
TEST_P(CursorTest, ReadsBackFromTheNextPage) {
  const ListCursor& cursor = GetParam().cursor;
  // Checks the encoding by itself first, so a failure tells whether the cursor or the target
  // around it is to blame.
  EXPECT_EQ(DecodeCursor(EncodeCursor(cursor)), cursor);
  // The search text holds blanks, "&", "%" and non-ASCII bytes, so the target has to escape q as
  // well as carry the cursor.
  ListQuery query = Search("caf\xC3\xA9 & 100%", {"caf\xC3\xA9", "&", "100%"}, cursor.order);
  query.limit = 3;
  // after stays in the query beside the cursor: want keeps this 2 and adds only the cursor.
  query.after = 2;
  const std::string target = NextPageTarget("/f", query, cursor);
  EXPECT_TRUE(std::all_of(target.begin(), target.end(), [](char c) {
    return c > ' ' && c < 0x7F && c != '<' && c != '>' && c != '"';
  })) << target;
  ListQuery want = query;
  want.cursor = cursor;
  EXPECT_EQ(ParseListQuery(std::string_view(target).substr(3)), want) << target;
}

// The key travels as text: 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit number, and -1
// is below an unsigned one, yet both must come back digit for digit. The ID 4294967295 is the
// highest value that after and storage accept. A name may hold ":" and "=", which the cursor's own
// text uses as marks, so reading must not split at later ones.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, CursorTest,
    ::testing::Values(CursorCase{"name", {{SortKey::kName, false}, 7, "IMG 001.jpg"}},
                      CursorCase{"name with separators", {{SortKey::kName, true}, 1, "a:b=c&d%e/"}},
                      CursorCase{"empty name", {{SortKey::kName, false}, 3, ""}},
                      CursorCase{"non-ASCII name", {{SortKey::kName, false}, 9, "\xC3\xB6\xE2\x82\xAC"}},
                      CursorCase{"no key", {{SortKey::kSize, false}, 4294967295u, std::nullopt}},
                      CursorCase{"size", {{SortKey::kSize, true}, 12, "18446744073709551615"}},
                      CursorCase{"negative size", {{SortKey::kSize, false}, 12, "-1"}},
                      CursorCase{"time with decimals", {{SortKey::kModified, false}, 5, "2020-01-01 00:00:02.500000"}},
                      CursorCase{"time without decimals", {{SortKey::kModified, true}, 5, "1969-12-31 23:59:59"}}),
    testing::CaseName{});

struct BadCursorCase {
  std::string name;
  std::string text;  // what the cursor= value holds

  friend std::ostream& operator<<(std::ostream& os, const BadCursorCase& c) { return os << c.name; }
};

class BadCursorTest : public ::testing::TestWithParam<BadCursorCase> {};

// DecodeCursor answers bad text with nullopt, where ParseListQuery throws a 400.
TEST_P(BadCursorTest, IsRefused) { EXPECT_EQ(DecodeCursor(GetParam().text), std::nullopt) << GetParam().text; }

// Each text is the base64 (URL alphabet, no padding) of the bytes its name shows.
INSTANTIATE_TEST_SUITE_P(
    ListQuery, BadCursorTest,
    ::testing::Values(BadCursorCase{"no key part: name:1", "bmFtZTox"},
                      BadCursorCase{"leading zero: name:01:=a", "bmFtZTowMTo9YQ"},
                      BadCursorCase{"ID past the key range", "bmFtZTo0Mjk0OTY3Mjk2Oj1h"},
                      BadCursorCase{"empty ID: name::=a", "bmFtZTo6PWE"},
                      BadCursorCase{"unknown order: title:1:=a", "dGl0bGU6MTo9YQ"},
                      BadCursorCase{"key without its mark: name:1:a", "bmFtZToxOmE"},
                      BadCursorCase{"no key, then more: name:1:-x", "bmFtZToxOi14"},
                      BadCursorCase{"size as an exponent: size:1:=1e5", "c2l6ZToxOj0xZTU"},
                      BadCursorCase{"size empty: size:1:=", "c2l6ZToxOj0"},
                      BadCursorCase{"a fraction of a size: size:1:=1.", "c2l6ZToxOj0xLg"},
                      BadCursorCase{"time in seconds: modified:1:=1.1234567", "bW9kaWZpZWQ6MTo9MS4xMjM0NTY3"},
                      BadCursorCase{"time with seven decimals", "bW9kaWZpZWQ6MTo9MjAyMC0wMS0wMSAwMDowMDowMi4xMjM0NTY3"},
                      BadCursorCase{"time without its seconds", "bW9kaWZpZWQ6MTo9MjAyMC0wMS0wMSAwMDowMA"},
                      BadCursorCase{"time with a T", "bW9kaWZpZWQ6MTo9MjAyMC0wMS0wMVQwMDowMDowMg"},
                      BadCursorCase{"name not UTF-8: name:1:=\\xFF", "bmFtZToxOj3_"},
                      BadCursorCase{"bits left over: name:1:- with its last bit set", "bmFtZToxOi1"},
                      BadCursorCase{"a lone character left over", "bmFtZToxA"},
                      BadCursorCase{"standard base64's plus", "bmFt+ToxOi0"}, BadCursorCase{"padding", "bmFtZToxOi0="}),
    testing::CaseName{});

// An accepted text that some refused ones differ from in one spot: the padding row adds a "=" and
// the row of left-over bits changes the last character. So those refusals come from the change and
// not from the part they share.
TEST(DecodeCursor, ReadsWhatTheBadCasesStartFrom) {
  EXPECT_EQ(DecodeCursor("bmFtZToxOi0"), (ListCursor{{SortKey::kName, false}, 1, std::nullopt}));
}

// A word of fewer than three characters has no piece to look up: the name test alone decides.
TEST(ListCondition, LooksUpPiecesOfLongWordsOnly) {
  // The words ab and c have two characters and one, so neither is looked up; abc, with three, is
  // just long enough.
  EXPECT_EQ(ListCondition(ParseListQuery("q=ab+c")).text.find("file_name_grams"), std::string::npos);
  const orm::Condition condition = ListCondition(ParseListQuery("q=abc"));
  EXPECT_NE(condition.text.find("file_name_grams"), std::string::npos) << condition.text;
}

}  // namespace
}  // namespace velk::files
