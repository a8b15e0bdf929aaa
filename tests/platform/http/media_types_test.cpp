/*
 * Checks how a file extension is turned into a media type, from built-in entries and from
 * media-type files that override them. A table case carries file contents as text; the fixture
 * writes them to a fresh temporary directory, loads the table from the resulting paths and looks
 * up one extension. The files must stay on disk until the load is done, so the directory is
 * removed only in TearDown. Two plain tests cover a path that doesn't exist and the process-wide
 * table.
 */
#include "platform/http/media_types.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

struct TableCase {
  std::string name;
  std::vector<std::string> files;  // the contents of each media-type file, loaded in order
  std::string extension;
  // A view, so it must point at storage that outlives the case; the string literals in kCases do.
  std::string_view want;

  friend std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.name; }
};

class MediaTypeTableTest : public ::testing::TestWithParam<TableCase> {
 protected:
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable buffer
  // and why dir_ is taken from the string afterwards. A fatal failure here keeps the test body
  // from running, though TearDown still runs.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk_media_types_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the paths in the order of the contents, which matters because a later file overrides
  // an earlier one. The count of paths so far makes the names distinct: mime0.types, then
  // mime1.types.
  std::vector<std::string> WriteFiles(const std::vector<std::string>& contents) {
    std::vector<std::string> paths;
    for (const std::string& text : contents) {
      paths.push_back((dir_ / ("mime" + std::to_string(paths.size()) + ".types")).string());
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before the table reads it.
      std::ofstream(paths.back()) << text;
    }
    return paths;
  }

  std::filesystem::path dir_;
};

TEST_P(MediaTypeTableTest, Looksup) {
  const MediaTypeTable table = MediaTypeTable::Load(WriteFiles(GetParam().files));
  EXPECT_EQ(table.Lookup(GetParam().extension), GetParam().want);
}

// An empty want means no type was found. Lookup tries the extension as given, then in lower case:
// a file entry JPEG2 is found by .Jpeg2 because .jpeg2 matches, while .H prefers an entry H over
// h. Text types gain charset=utf-8 unless they name a charset, and parameters come out joined by
// "; ". The malformed png lines expect image/png, so a bad line must leave the built-in entry in
// place.
const std::vector<TableCase> kCases = {
    {"BuiltInCss", {}, ".css", "text/css; charset=utf-8"},
    {"BuiltInGif", {}, ".gif", "image/gif"},
    {"BuiltInHtm", {}, ".htm", "text/html; charset=utf-8"},
    {"BuiltInHtml", {}, ".html", "text/html; charset=utf-8"},
    {"BuiltInJpg", {}, ".jpg", "image/jpeg"},
    {"BuiltInJs", {}, ".js", "application/x-javascript"},
    {"BuiltInPdf", {}, ".pdf", "application/pdf"},
    {"BuiltInPng", {}, ".png", "image/png"},
    {"BuiltInSvg", {}, ".svg", "image/svg+xml"},
    {"BuiltInXml", {}, ".xml", "text/xml; charset=utf-8"},
    {"Unknown", {}, ".nope", ""},
    {"EmptyExtension", {}, "", ""},
    {"WithoutDot", {}, "png", ""},
    {"UpperCaseFallsBackToLower", {}, ".HTML", "text/html; charset=utf-8"},
    {"MixedCaseFallsBackToLower", {}, ".Png", "image/png"},

    {"FromFile", {"application/wasm\twasm\n"}, ".wasm", "application/wasm"},
    {"SeveralExtensions", {"image/tiff  tif tiff\n"}, ".tiff", "image/tiff"},
    {"BlanksAndTabsMixed", {" \t audio/flac \t flac  \n"}, ".flac", "audio/flac"},
    {"CrLfLine", {"image/avif avif\r\n"}, ".avif", "image/avif"},
    {"LastLineWithoutNewline", {"image/avif avif"}, ".avif", "image/avif"},
    {"CommentLineSkipped", {"#image/x-a a\n"}, ".a", ""},
    {"CommentFieldEndsList", {"image/x-b b #c\n"}, ".c", ""},
    {"CommentFieldKeepsEarlier", {"image/x-b b #c\n"}, ".b", "image/x-b"},
    {"CommentGluedToFieldEndsList", {"image/x-b b #c d\n"}, ".d", ""},
    {"EmptyLinesSkipped", {"\n\n   \nimage/x-f f\n"}, ".f", "image/x-f"},

    {"FileOverridesBuiltIn", {"application/javascript js\n"}, ".js", "application/javascript"},
    {"LaterLineOverridesEarlier", {"image/x-1 g\nimage/x-2 g\n"}, ".g", "image/x-2"},
    {"LaterFileOverridesEarlier", {"image/x-1 g\n", "image/x-2 g\n"}, ".g", "image/x-2"},

    {"ExactMatchBeforeLower", {"image/x-lower h\nimage/x-upper H\n"}, ".H", "image/x-upper"},
    {"UpperCaseEntryFoundByLower", {"image/x-upper H\n"}, ".h", "image/x-upper"},
    {"UpperCaseEntryFoundByOtherCase", {"image/x-upper JPEG2\n"}, ".Jpeg2", "image/x-upper"},

    {"TextGetsCharset", {"text/markdown md\n"}, ".md", "text/markdown; charset=utf-8"},
    {"TextKeepsItsCharset", {"text/plain;charset=iso-8859-1 txt\n"}, ".txt", "text/plain; charset=iso-8859-1"},
    {"TextOtherParameterGetsCharset",
     {"text/plain;format=flowed txt\n"},
     ".txt",
     "text/plain; format=flowed; charset=utf-8"},
    {"TextCharsetNameIgnoresCase", {"text/plain;CHARSET=utf-16 txt\n"}, ".txt", "text/plain; charset=utf-16"},
    {"TypeIsLowerCased", {"Image/X-Icon ico\n"}, ".ico", "image/x-icon"},
    {"UpperCaseTextGetsCharset", {"TEXT/CSV csv\n"}, ".csv", "text/csv; charset=utf-8"},
    {"NonTextGetsNoCharset", {"application/json json\n"}, ".json", "application/json"},
    {"QuotedParameter", {"application/x-q;v=\"1;2\" q\n"}, ".q", "application/x-q; v=\"1;2\""},

    {"BadTypeNoSlash", {"imagepng png\n"}, ".png", "image/png"},
    {"BadTypeNoSubtype", {"image/ png\n"}, ".png", "image/png"},
    {"BadTypeNoType", {"/png png\n"}, ".png", "image/png"},
    {"BadTypeTwoSlashes", {"image/png/x png\n"}, ".png", "image/png"},
    {"BadParameterNoValue", {"image/x-p;q p\n"}, ".p", ""},
    {"BadParameterUnclosedQuote", {"image/x-p;q=\"v p\n"}, ".p", ""},
    {"BadParameterDuplicate", {"image/x-p;q=1;q=2 p\n"}, ".p", ""},
    {"BadLineLeavesOthers", {"image/ k\nimage/x-k k\n"}, ".k", "image/x-k"},
};

INSTANTIATE_TEST_SUITE_P(Files, MediaTypeTableTest, ::testing::ValuesIn(kCases), velk::testing::CaseName());

TEST(MediaTypeTable, MissingFilesAreSkipped) {
  // A path that can't be opened is no error: the built-in entries must still be served.
  const MediaTypeTable table = MediaTypeTable::Load({"velk-no-such-dir/mime.types"});
  EXPECT_EQ(table.Lookup(".svg"), "image/svg+xml");
}

TEST(TypeByExtension, ServesTheProcessTable) {
  // Host files may add entries but give these the same types.
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".velk-unknown"), "");
}

}  // namespace
}  // namespace velk::http
