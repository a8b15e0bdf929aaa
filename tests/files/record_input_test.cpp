/*
 * Tests reading a JSON body into a RecordInput for three kinds of write: create, replace and
 * patch. Outcome runs ParseRecordInput and turns a raised error into a status and message, so that
 * the table of refused bodies and the accepting tests can compare plain values. The remaining
 * tests cover ReadRecordInput with an oversized body, the place an error reports, and the path
 * rules of RelativePathProblem.
 */
#include "files/record_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/errors/errors.hpp"
#include "tests/support/case_name.hpp"

namespace velk::files {
namespace {

/// What a parse raised: the reply status and the message of the error body; status 0 when nothing was raised.
struct Raised {
  int status = 0;
  std::string message;
};

// An exception of another type passes through and fails the test. out is written only after a
// successful parse, so a failed one leaves the caller's object as it was.
Raised Outcome(std::string_view body, WriteKind kind, RecordInput* out = nullptr) {
  try {
    RecordInput input = ParseRecordInput(body, kind);
    if (out) *out = std::move(input);
    return {};
  } catch (const errors::MetaError& e) {
    return {e.httpStatus(), e.what()};
  } catch (const errors::StatusError& e) {
    return {e.httpStatus(), e.what()};
  }
}

struct RejectCase {
  std::string name;
  // Decides which fields are required: create needs StorageID and RelativePath, replace needs an
  // ID as well, and patch accepts even {}.
  WriteKind kind;
  std::string body;
  int status;
  std::string message;

  friend std::ostream& operator<<(std::ostream& os, const RejectCase& c) { return os << c.name; }
};

class RejectedBodyTest : public ::testing::TestWithParam<RejectCase> {};

// Status and message are compared in full, so a reworded message has to be changed in the table
// too.
TEST_P(RejectedBodyTest, RaisesStatusAndNamesTheFault) {
  const Raised raised = Outcome(GetParam().body, GetParam().kind);
  EXPECT_EQ(raised.status, GetParam().status);
  EXPECT_EQ(raised.message, GetParam().message);
}

// Prefix for faults in the JSON itself or in a value's type. Missing fields and values out of
// range are reported without it.
const std::string kDecoding = "Error decoding JSON: ";
constexpr auto kCreate = WriteKind::kCreate;
constexpr auto kReplace = WriteKind::kReplace;
constexpr auto kPatch = WriteKind::kPatch;

// Byte offsets count from 0: in {"StorageID": 1,} the closing brace, where a key should stand, is
// at 16, and the text cut short after the 1 ends at 15. An integer too large for 64 bits is still
// an integer and gets the range message, but 1e20 and even 1e0 are refused for their form. Of
// duplicate keys the last counts, and a StorageID nested in another object does not. When two
// fields are wrong, field order decides which is named, not body order: StorageID comes before
// RelativePath.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RejectedBodyTest,
    ::testing::Values(
        RejectCase{"Empty", kCreate, "", 400, kDecoding + "the body is empty, a JSON object was expected"},
        RejectCase{"Blank", kPatch, " \r\n", 400, kDecoding + "the body is empty, a JSON object was expected"},
        RejectCase{"Malformed", kCreate, R"({"StorageID": 1,})", 400, kDecoding + "syntax error at byte 16"},
        RejectCase{"Truncated", kCreate, R"({"StorageID": 1)", 400, kDecoding + "incomplete JSON at byte 15"},
        RejectCase{"TrailingData", kCreate, R"({} {})", 400, kDecoding + "extra data at byte 3"},
        RejectCase{"InvalidUtf8InText", kCreate, "{\"RelativePath\": \"a\xFF\"}", 400,
                   kDecoding + "syntax error at byte 19"},
        RejectCase{"Array", kCreate, "[1]", 400, kDecoding + "the body must be a JSON object, got an array"},
        RejectCase{"String", kPatch, R"("x")", 400, kDecoding + "the body must be a JSON object, got a string"},
        RejectCase{"Null", kPatch, "null", 400, kDecoding + "the body must be a JSON object, got null"},
        RejectCase{"StorageIDString", kCreate, R"({"StorageID": "1", "RelativePath": "a"})", 400,
                   kDecoding + "StorageID must be an integer, got a string"},
        RejectCase{"StorageIDFraction", kCreate, R"({"StorageID": 1.5, "RelativePath": "a"})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"StorageIDWholeDouble", kCreate, R"({"StorageID": 1e0, "RelativePath": "a"})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"StorageIDNull", kPatch, R"({"StorageID": null})", 400,
                   kDecoding + "StorageID must be an integer, got null"},
        RejectCase{"RelativePathNumber", kCreate, R"({"StorageID": 1, "RelativePath": 5})", 400,
                   kDecoding + "RelativePath must be a string, got an integer"},
        RejectCase{"FileTypeBoolean", kCreate, R"({"StorageID": 1, "RelativePath": "a", "FileType": true})", 400,
                   kDecoding + "FileType must be an integer, got a boolean"},
        RejectCase{"IDObject", kReplace, R"({"ID": {}, "StorageID": 1, "RelativePath": "a"})", 400,
                   kDecoding + "ID must be an integer, got an object"},
        RejectCase{"MissingStorageID", kCreate, R"({"RelativePath": "a"})", 400, "missing StorageID"},
        RejectCase{"MissingRelativePath", kCreate, R"({"StorageID": 1})", 400, "missing RelativePath"},
        RejectCase{"ReplaceWithoutID", kReplace, R"({"StorageID": 1, "RelativePath": "a"})", 400, "missing ID"},
        RejectCase{"ReplaceMissingStorageID", kReplace, R"({"ID": 1, "RelativePath": "a"})", 400, "missing StorageID"},
        RejectCase{"StorageIDZero", kCreate, R"({"StorageID": 0, "RelativePath": "a"})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDNegative", kPatch, R"({"StorageID": -1})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDMostNegative", kPatch, R"({"StorageID": -9223372036854775808})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDOverColumn", kCreate, R"({"StorageID": 4294967296, "RelativePath": "a"})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDOverInt64", kCreate, R"({"StorageID": 18446744073709551615, "RelativePath": "a"})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDBeyond64Bits", kCreate, R"({"StorageID": 99999999999999999999, "RelativePath": "a"})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDBeyond64BitsNegative", kPatch, R"({"StorageID": -99999999999999999999})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"},
        RejectCase{"StorageIDExponentBeyond64Bits", kPatch, R"({"StorageID": 1e20})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"StorageIDFractionBeyond64Bits", kPatch, R"({"StorageID": 99999999999999999999.0})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"StorageIDLastOfDuplicatesCounts", kPatch,
                   R"({"StorageID": 99999999999999999999, "StorageID": 1.5})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"StorageIDNestedIntegerIsNotTheField", kPatch,
                   R"({"Storage": {"StorageID": 99999999999999999999}, "StorageID": 2.5})", 400,
                   kDecoding + "StorageID must be an integer, got a number with a fraction or exponent"},
        RejectCase{"IDBeyond64Bits", kReplace, R"({"ID": 123456789012345678901234567890, "StorageID": 1,
                   "RelativePath": "a"})",
                   400, "invalid ID: must be an integer from 1 to 4294967295"},
        RejectCase{"FileTypeBeyond64Bits", kPatch, R"({"FileType": 99999999999999999999})", 400,
                   "invalid FileType: must be 0 (text), 1 (image), 2 (video) or 3 (audio)"},
        RejectCase{"IDZero", kReplace, R"({"ID": 0, "StorageID": 1, "RelativePath": "a"})", 400,
                   "invalid ID: must be an integer from 1 to 4294967295"},
        RejectCase{"FileTypeFour", kCreate, R"({"StorageID": 1, "RelativePath": "a", "FileType": 4})", 400,
                   "invalid FileType: must be 0 (text), 1 (image), 2 (video) or 3 (audio)"},
        RejectCase{"FileTypeNegative", kPatch, R"({"FileType": -1})", 400,
                   "invalid FileType: must be 0 (text), 1 (image), 2 (video) or 3 (audio)"},
        RejectCase{"RelativePathEmpty", kPatch, R"({"RelativePath": ""})", 400,
                   "invalid RelativePath: must not be empty"},
        RejectCase{"RelativePathEscapedNul", kPatch, R"({"RelativePath": "a\u0000b"})", 400,
                   "invalid RelativePath: must not contain a NUL byte"},
        RejectCase{"RelativePathEscapedLineFeed", kCreate, R"({"StorageID": 1, "RelativePath": "a\nb"})", 400,
                   "invalid RelativePath: must not contain a control character"},
        RejectCase{"RelativePathDotDot", kCreate, R"({"StorageID": 1, "RelativePath": "a/../../etc/passwd"})", 400,
                   "invalid RelativePath: must not have a \".\" or \"..\" segment"},
        RejectCase{"FirstFaultInFieldOrderIsNamed", kCreate, R"({"RelativePath": "/x", "StorageID": 0})", 400,
                   "invalid StorageID: must be an integer from 1 to 4294967295"}),
    velk::testing::CaseName());

TEST(RecordInputTest, CreateTakesTheFieldsAndDefaultsTheFileType) {
  RecordInput input;
  // 4294967295 is 2^32 - 1, the largest StorageID accepted; the table above refuses 4294967296.
  ASSERT_EQ(Outcome(R"({"StorageID": 4294967295, "RelativePath": "dir/ö.txt"})", kCreate, &input).status, 0);
  EXPECT_FALSE(input.ID);
  EXPECT_EQ(input.StorageID, 4294967295u);
  // The expected path is spelled as UTF-8 bytes: ö is C3 B6 and is kept in that form, not escaped.
  EXPECT_EQ(input.RelativePath, "dir/\xC3\xB6.txt");
  EXPECT_EQ(input.FileType, filetype_text);
}

TEST(RecordInputTest, UnknownReadOnlyAndCreateIDKeysAreIgnored) {
  RecordInput input;
  // Several of the ignored keys hold values that would show if they were read. "ID" is a string,
  // which a replace would refuse, and "storageid" holds text, so matching names without regard to
  // case would raise instead of giving 2. The 9 inside "Storage" must not be taken either.
  const std::string body = R"({"ID": "not looked at", "CreatedAt": 5, "UpdatedAt": null, "DeletedAt": [],
      "Storage": {"ID": 9, "AbsolutePath": "/elsewhere/"}, "Other": true, "storageid": "x",
      "StorageID": 2, "RelativePath": "a", "FileType": 3})";
  // Comparing the message rather than the status lets a failure print what was raised.
  ASSERT_EQ(Outcome(body, kCreate, &input).message, "");
  EXPECT_FALSE(input.ID);
  EXPECT_EQ(input.StorageID, 2u);
  EXPECT_EQ(input.FileType, filetype_audio);
}

TEST(RecordInputTest, ReplaceTakesTheIDAndDefaultsTheFileType) {
  RecordInput input;
  ASSERT_EQ(Outcome(R"({"ID": 7, "StorageID": 1, "RelativePath": "a"})", kReplace, &input).message, "");
  EXPECT_EQ(input.ID, 7u);
  // A replace sets the type even when the body has none, so the record's earlier type is not kept.
  // A patch leaves the field unset instead.
  EXPECT_EQ(input.FileType, filetype_text);
}

TEST(RecordInputTest, PatchKeepsAbsentFieldsAbsentAndAppliesOnlyTheGivenOnes) {
  RecordInput input;
  ASSERT_EQ(Outcome(R"({"FileType": 2, "ID": 99})", kPatch, &input).message, "");
  // The 99 in the body is dropped: a patch does not choose its record through the body.
  EXPECT_FALSE(input.ID);
  EXPECT_FALSE(input.StorageID);
  EXPECT_FALSE(input.RelativePath);

  File file;
  file.base.ID = 5;
  file.StorageID = 3;
  file.RelativePath = "kept";
  // Writes the fields that are set and leaves the others alone, so only FileType changes, to 2
  // (video). The record's ID stays 5, though the body said 99.
  input.ApplyTo(file);
  EXPECT_EQ(file.base.ID, 5u);
  EXPECT_EQ(file.StorageID, 3u);
  EXPECT_EQ(file.RelativePath, "kept");
  EXPECT_EQ(file.FileType, filetype_video);

  // An empty object is a valid patch that changes nothing. Outcome replaces input as a whole, so
  // the FileType of 2 from the first parse must be gone.
  ASSERT_EQ(Outcome("{}", kPatch, &input).message, "");
  EXPECT_FALSE(input.FileType);
}

TEST(RecordInputTest, OversizedBodyIs413BeforeAnyDecoding) {
  http::Request r;
  // Only the flag is set and no body is given: were decoding tried first, an empty body would be
  // answered with 400.
  r.body_too_large = true;
  try {
    ReadRecordInput(r, kCreate);
    ADD_FAILURE() << "nothing raised";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 413);
    EXPECT_STREQ(e.what(), "request body too large");
    // The recorded place must be the call in this test, not a line inside the reader, so that a
    // logged error points at the code that asked.
    EXPECT_NE(e.where().file.find("record_input_test.cpp"), std::string::npos) << e.where().file;
  }
}

TEST(RecordInputTest, ErrorsAreLocatedAtTheCaller) {
  try {
    ParseRecordInput("[]", kCreate);
    ADD_FAILURE() << "nothing raised";
  } catch (const errors::MetaError& e) {
    // The outer error is the general one, which a caller can recognise with SameAs instead of
    // comparing text.
    EXPECT_TRUE(e.outerError().SameAs(errors::ErrDecodingJSON));
    EXPECT_NE(e.where().file.find("record_input_test.cpp"), std::string::npos) << e.where().file;
  }
}

struct PathCase {
  std::string name;
  std::string path;
  std::string problem;  // empty: accepted

  friend std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
};

class RelativePathTest : public ::testing::TestWithParam<PathCase> {};

// RelativePathProblem returns the fault as text instead of raising. Its wording is what follows
// "invalid RelativePath: " in the body errors above, so a change there shows in both tables.
TEST_P(RelativePathTest, Problem) { EXPECT_EQ(RelativePathProblem(GetParam().path), GetParam().problem); }

const std::string kDotSegment = "must not have a \".\" or \"..\" segment";
const std::string kBadUtf8 = "must be valid UTF-8";

// 255 bytes pass and 256 do not. Dots are refused only as a whole segment, so "a..b/..." passes. A
// ".." followed by a backslash is not a dot segment and is refused for the backslash. Control
// characters run up to 0x1F, plus 0x7F, with NUL worded on its own; space (0x20) and "~" (0x7E)
// are allowed. The UTF-8 rows include an overlong "/" (C0 AF), the surrogate U+D800, U+110000,
// which is one past the last code point, and E2 82 without its third byte.
INSTANTIATE_TEST_SUITE_P(
    Paths, RelativePathTest,
    ::testing::Values(
        PathCase{"Plain", "test.txt", ""}, PathCase{"Nested", "a/b/c.png", ""},
        PathCase{"DotsInsideNames", "a..b/...", ""}, PathCase{"HiddenFile", ".profile", ""},
        PathCase{"FourByteUtf8", "\xF0\x9F\x98\x80.txt", ""}, PathCase{"Exactly255Bytes", std::string(255, 'a'), ""},
        PathCase{"Empty", "", "must not be empty"},
        PathCase{"256Bytes", std::string(256, 'a'), "must be at most 255 bytes"},
        PathCase{"Absolute", "/etc/passwd", "must be relative (no leading \"/\")"}, PathCase{"Dot", ".", kDotSegment},
        PathCase{"DotDot", "..", kDotSegment}, PathCase{"LeadingDotDot", "../x", kDotSegment},
        PathCase{"InnerDot", "a/./b", kDotSegment}, PathCase{"TrailingDotDot", "a/..", kDotSegment},
        PathCase{"Backslash", "a\\b", "must not contain a backslash"},
        PathCase{"BackslashDotDot", "..\\x", "must not contain a backslash"},
        PathCase{"Nul", std::string("a\0b", 3), "must not contain a NUL byte"},
        PathCase{"LineFeed", "a\nb", "must not contain a control character"},
        PathCase{"CarriageReturn", "a\r", "must not contain a control character"},
        PathCase{"Tab", "\ta", "must not contain a control character"},
        PathCase{"Escape", "a\x1b[31m", "must not contain a control character"},
        PathCase{"UnitSeparator", "a\x1f", "must not contain a control character"},
        PathCase{"Delete", "a\x7f", "must not contain a control character"}, PathCase{"SpaceAndTilde", "a b~", ""},
        PathCase{"LoneContinuation", "a\x80", kBadUtf8}, PathCase{"Overlong", "\xC0\xAF", kBadUtf8},
        PathCase{"Surrogate", "\xED\xA0\x80", kBadUtf8}, PathCase{"AboveUnicode", "\xF4\x90\x80\x80", kBadUtf8},
        PathCase{"TruncatedSequence", "a\xE2\x82", kBadUtf8}),
    velk::testing::CaseName());

}  // namespace
}  // namespace velk::files
