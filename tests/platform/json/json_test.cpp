/*
 * Checks the JSON encoder byte for byte: string escaping, RFC 3339 times, compact and indented
 * documents, and the Writer's object keys. The cases are tables of a value and its expected text,
 * run through Encode, and for whole documents also through Indent and EncodeIndented, which must
 * agree with each other. Failure is tested through times, since a year outside 0 to 9999 has no
 * RFC 3339 form and makes the encoding return an error.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "tests/support/case_name.hpp"

namespace velk::json {
namespace {

// The wall clock y-mo-d h:mi:s.nanos in a zone `offset` seconds east of UTC.
time::Time At(std::int64_t y, int mo, int d, int h, int mi, int s, std::int32_t nanos = 0, std::int32_t offset = 0) {
  // Counts the wall clock in seconds as if it were UTC; taking off the offset then gives the real
  // instant. With 23:05:09 and an offset of 7200 the instant is 21:05:09 UTC, and the offset is
  // kept so that the text shows 23:05:09+02:00 again.
  const std::int64_t wall = time::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return time::Time::FromUnix(wall - offset, nanos, offset);
}

std::string Compact(std::string_view text) {
  EncodeResult result = Encode(text);
  // A failure is recorded but the text is still returned, so the caller's comparison shows what
  // was written.
  EXPECT_FALSE(result.error) << result.error.Message();
  return result.text;
}

struct StringCase {
  std::string name;
  std::string input;
  std::string expected;  // between the quotes

  friend std::ostream& operator<<(std::ostream& os, const StringCase& c) { return os << c.name; }
};

class StringEscapeTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringEscapeTest, WritesTheExactBytes) {
  EXPECT_EQ(Compact(GetParam().input), "\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StringEscapeTest,
    ::testing::Values(
        StringCase{"Plain", "abc 123 ~", "abc 123 ~"}, StringCase{"Empty", "", ""},
        StringCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        StringCase{"ShortControlEscapes", "\n\r\t", "\\n\\r\\t"},
        StringCase{"OtherControlBytes", std::string("\0\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
        StringCase{"HtmlCharacters", "<b>&amp;", "\\u003cb\\u003e\\u0026amp;"},
        StringCase{"DelCopied", "a\x7f", "a\x7f"}, StringCase{"TwoByteCopied", "w\xc3\xb6rks", "w\xc3\xb6rks"},
        StringCase{"ThreeByteCopied", "\xe2\x82\xac\xef\xbf\xbd", "\xe2\x82\xac\xef\xbf\xbd"},
        StringCase{"FourByteCopied", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        StringCase{"BoundariesCopied", "\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf",
                   "\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
        StringCase{"LineSeparators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
        StringCase{"NeighbourOfLineSeparatorCopied", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        StringCase{"LoneContinuation", "a\x80z", "a\\ufffdz"},
        StringCase{"InvalidLeadBytes", "\xff\xfe\xf5", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"OverlongTwoByte", "\xc0\xaf", "\\ufffd\\ufffd"},
        StringCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"OverlongFourByte", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        StringCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        StringCase{"TruncatedAtEnd", "a\xe2\x82", "a\\ufffd\\ufffd"},
        StringCase{"TruncatedBeforeAscii", "\xf0\x9f\x98z", "\\ufffd\\ufffd\\ufffdz"},
        StringCase{"TruncatedBeforeValid", "\xc3\xc3\xb6", "\\ufffd\xc3\xb6"}),
    velk::testing::CaseName());

// Spells the text as numbers, so the check does not depend on how an editor or terminal shows it:
// six bytes of UTF-8, in which c3 b6 is one letter, between two quotes.
TEST(EscapeText, DiagnosticTextIsEightBytes) {
  EXPECT_EQ(Compact("w\xc3\xb6rks"), std::string("\x22\x77\xc3\xb6\x72\x6b\x73\x22"));
}

// Each round adds 18 plain bytes and one escaped one, so 3800 bytes of input become 4802 with the
// quotes; a run copied twice or cut short next to an escape would show.
TEST(EscapeText, LongTextWithEscapesBetweenRuns) {
  std::string input;
  std::string expected = "\"";
  for (int k = 0; k < 200; ++k) {
    input += "plain run of text <";
    expected += "plain run of text \\u003c";
  }
  expected += "\"";
  EXPECT_EQ(Compact(input), expected);
}

struct TimeCase {
  std::string name;
  time::Time time;
  std::string expected;  // empty: the encoding fails

  friend std::ostream& operator<<(std::ostream& os, const TimeCase& c) { return os << c.name; }
};

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, WritesRfc3339OrFails) {
  EncodeResult result = Encode(GetParam().time);
  // A streamed document is checked before its first byte: the check must refuse exactly what the writer refuses.
  EXPECT_EQ(IsEncodable(GetParam().time), !GetParam().expected.empty());
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(result.error);
  } else {
    EXPECT_FALSE(result.error) << result.error.Message();
    EXPECT_EQ(result.text, "\"" + GetParam().expected + "\"");
  }
}

// The fraction loses its trailing zeros, so 500'000'000 ns is written .5 and 1'000 ns .000001, and
// an offset of zero is written Z. The year limit applies to the local date that would be printed,
// not to the instant: 01:00 on the first day of year 10000 at +02:00 is still 23:00 in year 9999
// in UTC, and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Forms, TimeTest,
    ::testing::Values(
        TimeCase{"ZeroTime", time::Time{}, "0001-01-01T00:00:00Z"},
        TimeCase{"UnixEpoch", time::Time::FromUnix(0, 0, 0), "1970-01-01T00:00:00Z"},
        TimeCase{"HalfSecond", At(2024, 3, 1, 10, 0, 0, 500'000'000), "2024-03-01T10:00:00.5Z"},
        TimeCase{"AllNineDigits", At(2024, 3, 1, 10, 0, 0, 123'456'789), "2024-03-01T10:00:00.123456789Z"},
        TimeCase{"Microsecond", At(2024, 3, 1, 10, 0, 0, 1'000), "2024-03-01T10:00:00.000001Z"},
        TimeCase{"OneNanosecond", At(2024, 3, 1, 10, 0, 0, 1), "2024-03-01T10:00:00.000000001Z"},
        TimeCase{"PlusTwoHours", At(2024, 7, 14, 23, 5, 9, 0, 7200), "2024-07-14T23:05:09+02:00"},
        TimeCase{"MinusFiveThirty", At(2024, 1, 2, 3, 4, 5, 0, -19800), "2024-01-02T03:04:05-05:30"},
        TimeCase{"YearZero", At(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
        TimeCase{"LastWritable", At(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
        TimeCase{"Year10000", At(10000, 1, 1, 0, 0, 0), ""}, TimeCase{"YearMinusOne", At(-1, 12, 31, 0, 0, 0), ""},
        TimeCase{"OffsetCrossesIntoYear10000", At(10000, 1, 1, 1, 0, 0, 0, 7200), ""}),
    velk::testing::CaseName());

TEST(TimeText, OneBadTimeFailsTheWholeEncoding) {
  // The bad time stands between two good ones, so an error has to survive the elements written
  // after it.
  EncodeResult result = Encode(std::vector<time::Time>{time::Time{}, At(10000, 1, 1, 0, 0, 0), time::Time{}});
  EXPECT_TRUE(result.error);
}

// Storage and DeletedAt are left at their defaults on purpose: the expected text has a nested
// storage with ID 0 beside a StorageID of 2, and null for DeletedAt. The one-hour offset must come
// out as +01:00, and the angle brackets in the path are escaped.
files::File SampleFile() {
  files::File f;
  f.base.ID = 7;
  f.base.CreatedAt = At(2024, 3, 1, 10, 0, 0, 0, 3600);
  f.base.UpdatedAt = At(2024, 3, 1, 10, 0, 1, 250'000'000, 3600);
  f.StorageID = 2;
  f.RelativePath = "docs/a<b>.txt";
  f.FileType = files::filetype_image;
  return f;
}

struct ValueCase {
  std::string name;
  std::function<EncodeResult(bool indent)> encode;  // Encode, or EncodeIndented with `indent`
  std::string compact;
  std::string indented;  // Indent of compact + "\n", without the final line feed

  friend std::ostream& operator<<(std::ostream& os, const ValueCase& c) { return os << c.name; }
};

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, CompactAndIndented) {
  EncodeResult result = GetParam().encode(false);
  ASSERT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(result.text, GetParam().compact);
  // Indent works on finished text, and a line feed at the end of its input has to be kept as it
  // is.
  EXPECT_EQ(Indent(result.text + "\n"), GetParam().indented + "\n");
}

// EncodeIndented is held to the same expected text as Indent, without the final line feed, so the
// two ways of indenting cannot drift apart.
TEST_P(ValueTest, EncodeIndentedWritesWhatIndentMakes) {
  EncodeResult result = GetParam().encode(true);
  ASSERT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(result.text, GetParam().indented);
}

template <typename T>
std::function<EncodeResult(bool)> Of(T value) {
  // The value is held by copy because the case outlives the expression that made it. Taking the
  // parameter by value also turns the literal "done" into a const char*, so that case covers C
  // strings.
  return [value](bool indent) { return indent ? EncodeIndented(value) : Encode(value); };
}

// Indenting adds one space per level and keeps empty lists and maps closed on one line. Map keys
// follow std::map's order, which compares bytes as unsigned: B (42), a (61), b (62), then the
// letter starting with c3. The strings holding brackets, commas and quotes check that Indent
// tracks where a string ends: in "b\\" the second backslash belongs to the escape, so the quote
// after it does close the string.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueTest,
    ::testing::Values(
        ValueCase{"True", Of(true), "true", "true"}, ValueCase{"False", Of(false), "false", "false"},
        ValueCase{"Null", Of(nullptr), "null", "null"},
        ValueCase{"SignedExtremes",
                  Of(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, 0}),
                  "[-9223372036854775808,-1,0]", "[\n -9223372036854775808,\n -1,\n 0\n]"},
        ValueCase{"UnsignedMax", Of(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
                  "18446744073709551615"},
        ValueCase{"SmallIntegers", Of(std::vector<int>{std::int8_t{-3}, 65535}), "[-3,65535]", "[\n -3,\n 65535\n]"},
        ValueCase{"CString", Of("done"), "\"done\"", "\"done\""},
        ValueCase{"NullCString", Of(static_cast<const char*>(nullptr)), "null", "null"},
        ValueCase{"OptionalEmpty", Of(std::optional<int>{}), "null", "null"},
        ValueCase{"OptionalSet", Of(std::optional<std::string>{"x"}), "\"x\"", "\"x\""},
        ValueCase{"EmptyList", Of(std::vector<int>{}), "[]", "[]"},
        ValueCase{"EmptyListInList", Of(std::vector<std::vector<int>>{{}, {1, 2}}), "[[],[1,2]]",
                  "[\n [],\n [\n  1,\n  2\n ]\n]"},
        ValueCase{"EmptyMap", Of(std::map<std::string, int>{}), "{}", "{}"},
        ValueCase{"MapInByteOrder", Of(std::map<std::string, int>{{"b", 1}, {"\xc3\xa4", 2}, {"B", 3}, {"a", 4}}),
                  "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa4\":2}",
                  "{\n \"B\": 3,\n \"a\": 4,\n \"b\": 1,\n \"\xc3\xa4\": 2\n}"},
        ValueCase{"NestedWithEmptyInner",
                  Of(std::map<std::string, std::vector<std::vector<int>>>{{"k", {{1, 2}, {}}}, {"e", {}}}),
                  "{\"e\":[],\"k\":[[1,2],[]]}", "{\n \"e\": [],\n \"k\": [\n  [\n   1,\n   2\n  ],\n  []\n ]\n}"},
        ValueCase{"StringsWithBracketsStayIntact", Of(std::vector<std::string>{"{[,:]}", "a\"]", "b\\", "]"}),
                  "[\"{[,:]}\",\"a\\\"]\",\"b\\\\\",\"]\"]",
                  "[\n \"{[,:]}\",\n \"a\\\"]\",\n \"b\\\\\",\n \"]\"\n]"},
        ValueCase{"FileWithNestedStorage", Of(SampleFile()),
                  "{\"ID\":7,\"CreatedAt\":\"2024-03-01T10:00:00+01:00\","
                  "\"UpdatedAt\":\"2024-03-01T10:00:01.25+01:00\","
                  "\"DeletedAt\":null,\"Storage\":{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\","
                  "\"UpdatedAt\":\"0001-01-01T00:00:00Z\",\"DeletedAt\":null,\"AbsolutePath\":\"\"},\"StorageID\":2,"
                  "\"RelativePath\":\"docs/a\\u003cb\\u003e.txt\",\"FileType\":1}",
                  "{\n"
                  " \"ID\": 7,\n"
                  " \"CreatedAt\": \"2024-03-01T10:00:00+01:00\",\n"
                  " \"UpdatedAt\": \"2024-03-01T10:00:01.25+01:00\",\n"
                  " \"DeletedAt\": null,\n"
                  " \"Storage\": {\n"
                  "  \"ID\": 0,\n"
                  "  \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
                  "  \"UpdatedAt\": \"0001-01-01T00:00:00Z\",\n"
                  "  \"DeletedAt\": null,\n"
                  "  \"AbsolutePath\": \"\"\n"
                  " },\n"
                  " \"StorageID\": 2,\n"
                  " \"RelativePath\": \"docs/a\\u003cb\\u003e.txt\",\n"
                  " \"FileType\": 1\n"
                  "}"},
        ValueCase{"DeletedStorage",
                  [](bool indent) {
                    files::Storage s;
                    s.base.ID = 3;
                    // A set time, even the zero one, must be written as a time; null is for a
                    // DeletedAt that holds nothing.
                    s.base.DeletedAt = time::Time{};
                    s.AbsolutePath = "/srv/";
                    const std::vector<files::Storage> list{s};
                    return indent ? EncodeIndented(list) : Encode(list);
                  },
                  "[{\"ID\":3,\"CreatedAt\":\"0001-01-01T00:00:00Z\",\"UpdatedAt\":\"0001-01-01T00:00:00Z\","
                  "\"DeletedAt\":\"0001-01-01T00:00:00Z\",\"AbsolutePath\":\"/srv/\"}]",
                  "[\n {\n  \"ID\": 3,\n  \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
                  "  \"UpdatedAt\": \"0001-01-01T00:00:00Z\",\n  \"DeletedAt\": \"0001-01-01T00:00:00Z\",\n"
                  "  \"AbsolutePath\": \"/srv/\"\n }\n]"}),
    velk::testing::CaseName());

// Uses the Writer directly, in the order of the document: the key comes before its value, between
// BeginObject and EndObject. The Writer adds the quotes and the colon itself, and a key containing
// < and a quote gets the same escapes as a string value.
TEST(WriterTest, KeysAreEscapedLikeValues) {
  Writer w;
  w.BeginObject();
  w.Key("a<\"");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.Text(), "{\"a\\u003c\\\"\":1}");
}

}  // namespace
}  // namespace velk::json
