/*
 * Checks a content sniffer by feeding it byte strings and comparing the media type it returns with
 * an expected one. A table pairs each input with its result, helpers build the inputs that depend
 * on length or layout, and one parameterized test body runs once per row. Rows share no state, so
 * a new format or edge case needs only a new row. Near misses sit beside the matches, so a rule
 * that accepts too much fails as well as one that accepts too little.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

using namespace std::string_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// An aggregate filled by position, so field order matters: name and data are both strings, and
// swapping them would still compile.
struct SniffCase {
  std::string name;
  // Owns its bytes and carries a length, so inputs may contain NUL.
  std::string data;
  // A non-owning view. The rows point it at string literals, which outlive the copies of the row
  // that the test framework keeps.
  std::string_view want;

  // GoogleTest finds this when it prints a parameter. Without it, a failure would show the raw
  // bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const SniffCase& c) { return os << c.name; }
};

// The parentheses select the count-and-character constructor; braces would try to read both
// arguments as a list of characters.
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// An "ftyp" box of `box_size` bytes declaring `major` and then `compatible` brands.
std::string FtypBox(std::uint32_t box_size, std::string_view major, std::vector<std::string_view> compatible) {
  std::string box;
  // Writes the size big-endian, high byte first: 24 becomes 00 00 00 18. The value is taken as
  // given and not checked against the bytes that follow, which lets a row declare 64 for a box
  // that really holds 20.
  for (int shift = 24; shift >= 0; shift -= 8) box.push_back(static_cast<char>((box_size >> shift) & 0xFF));
  box += "ftyp";
  box += major;
  // The s suffix keeps the four NULs; appended as a plain C string, this would add nothing.
  box += "\0\0\0\0"s;  // minor version
  // Brands go in unpadded. With four-byte brands the real length is 16 plus 4 per compatible
  // brand, so two give 24; the "mp" row reaches 22 with one short brand.
  for (std::string_view brand : compatible) box += brand;
  return box;
}

// Literals with embedded NULs need the s suffix, or the data would end at the first one. A hex
// escape also swallows any hex digits after it, which is why "abc\x01-def" has a dash before the
// d.
std::vector<SniffCase> Cases() {
  // Several rows pin exact boundaries. A control byte at index 511 still makes the data binary,
  // while one at index 600 is ignored. An HTML tag must be followed by a space or ">", so "<br/>"
  // and an unfinished "<html" stay text. Leading whitespace is skipped for HTML and XML but not
  // for PDF. The embedded font row puts "LP" at offset 34, 8 bytes plus 26 of padding, and its
  // counterpart at 33 must not match.
  return {
      {"Empty", "", kText},
      {"PlainText", "Hello, world\n", kText},
      {"JsonObject", R"({"id":1,"name":"notes.txt","storage":{"root":"/srv"}})", kText},
      {"JsonString", "\x22\x77\xC3\xB6\x72\x6B\x73\x22", kText},
      {"JsonArrayUtf8", "[{\"status\":\"w\xC3\xB6rks\"}]\n", kText},
      {"EscapeIsNotBinary", "colour \x1B[31mred\x1B[0m\tand\x0C feed\r\n", kText},
      {"ControlByteIsBinary", "abc\x01-def", kBinary},
      {"NulIsBinary", "abc\0def"s, kBinary},
      {"VerticalTabIsBinary", "a\x0B-b", kBinary},
      {"BinaryByteAt511", Repeat('a', 511) + "\x02", kBinary},
      {"BinaryByteAt600IsPastTheLimit", Repeat('a', 600) + "\x02", kText},

      {"DoctypeUpper", "<!DOCTYPE HTML><title>x</title>", kHtml},
      {"DoctypeLower", "<!doctype html>\n<html>", kHtml},
      {"DoctypeMixed", "<!DocType Html >", kHtml},
      {"DoctypeWithoutSpace", "<!DOCTYPEHTML>", kText},
      {"LeadingWhitespace", " \t\r\n\x0C<html><body></body></html>", kHtml},
      {"WhitespacePastTheLimit", Repeat(' ', 520) + "<html>", kText},
      {"Html", "<HTML>", kHtml},
      {"Head", "<head>", kHtml},
      {"Script", "<script src=x>", kHtml},
      {"Iframe", "<iframe>", kHtml},
      {"H1", "<h1>Title</h1>", kHtml},
      {"Div", "<div class=a>", kHtml},
      {"Font", "<font>", kHtml},
      {"Table", "<table>", kHtml},
      {"Anchor", "<a href=\"/\">", kHtml},
      {"Style", "<style>", kHtml},
      {"Title", "<TITLE>", kHtml},
      {"Bold", "<b>", kHtml},
      {"Body", "<body>", kHtml},
      {"Break", "<br>", kHtml},
      {"Paragraph", "<p>", kHtml},
      {"Comment", "<!-- note -->", kHtml},
      {"TagAtEndHasNoTerminator", "<html", kText},
      {"TagFollowedByOtherByte", "<htmlx>", kText},
      {"TagFollowedBySlash", "<br/>", kText},
      {"LongerTagName", "<abbr>", kText},

      {"Xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"XmlAfterWhitespace", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"Pdf", "%PDF-1.7\n", "application/pdf"},
      {"PdfAfterWhitespace", " %PDF-1.7\n", kText},
      {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"Utf16BigEndianBom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"Utf16LittleEndianBom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"Utf8Bom", "\xEF\xBB\xBFhello", kText},

      {"Icon", "\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
      {"Cursor", "\0\0\2\0\1\0\x10\x10"s, "image/x-icon"},
      {"Bmp", "BM\x36\x10\0\0\0\0"s, "image/bmp"},
      {"Gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"Gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"Png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},

      {"Basic", ".snd\0\0\0\x18"s, "audio/basic"},
      {"Aiff", "FORM\0\0\0 AIFFCOMM"s, "audio/aiff"},
      {"Mp3WithId3", "ID3\x03\0\0\0\0\0\x21"s, "audio/mpeg"},
      {"Ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"Avi", "RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"RiffOfOtherKind", "RIFF\x24\0\0\0ABCD"s, kBinary},
      {"Mp4MajorBrand", FtypBox(24, "mp42", {"isom", "mp41"}), "video/mp4"},
      {"Mp4CompatibleBrand", FtypBox(24, "isom", {"iso2", "mp41"}), "video/mp4"},
      {"Mp4NoMp4Brand", FtypBox(24, "qt  ", {"qt  ", "avc1"}), kBinary},
      {"Mp4BoxSizeNotMultipleOfFour", FtypBox(22, "mp42", {"isom", "mp"}), kBinary},
      {"Mp4BoxLargerThanData", FtypBox(64, "mp42", {"isom"}), kBinary},
      {"Webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"WebmPaddedDocType", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm\x42\x87"s, "video/webm"},
      {"MatroskaIsNotWebm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, kBinary},

      {"EmbeddedOpenType", "\x7A\x10\0\0\x5C\x10\0\0"s + Repeat('\0', 26) + "LP\x01\0"s,
       "application/vnd.ms-fontobject"},
      {"LpElsewhereIsNotEmbeddedOpenType", Repeat('\0', 33) + "LP\x01\0"s, kBinary},
      {"TrueType", "\0\1\0\0\0\x0C\0\x80"s, "font/ttf"},
      {"OpenType", "OTTO\0\x0C\0\x80"s, "font/otf"},
      {"FontCollection", "ttcf\0\1\0\0"s, "font/collection"},
      {"Woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"Woff2", "wOF2\0\1\0\0"s, "font/woff2"},

      {"Gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"Zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"Rar4", "Rar!\x1A\x07\0\xCF\x90"s, "application/x-rar-compressed"},
      {"Rar5", "Rar!\x1A\x07\x01\0\x33"s, "application/x-rar-compressed"},
      {"Wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"ShortSignaturePrefixIsText", "GIF8", kText},
      {"SignatureNotAtStart", "x\x89PNG\r\n\x1A\n\0"s, kBinary},
  };
}

class DetectContentTypeTest : public ::testing::TestWithParam<SniffCase> {};

// Compares the whole string, so a missing or different charset parameter fails too.
TEST_P(DetectContentTypeTest, Detects) { EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want); }

// ValuesIn copies the rows, so the temporary vector may go away. The last argument supplies the
// test name suffixes, which GoogleTest requires to be unique and non-empty.
INSTANTIATE_TEST_SUITE_P(Signatures, DetectContentTypeTest, ::testing::ValuesIn(Cases()), velk::testing::CaseName());

}  // namespace
}  // namespace velk::http
