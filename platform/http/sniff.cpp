/*
 * Guesses a media type from the first bytes of some content. DetectContentType cuts the input to
 * kSniffLength, tries HTML and XML past any leading whitespace, then fixed signatures on the
 * untrimmed bytes, and last lets a scan for control bytes decide between plain text and binary.
 * The helpers hold no state and treat input too short for a pattern as no match. HasAt checks its
 * range itself, while At does not, so code that calls At must check the size first.
 */
#include "platform/http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/ascii/ascii.hpp"

namespace velk::http {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The cast matters because char may be signed: a byte such as 0xFE would then be negative and
// never equal the constant. The caller guarantees i < data.size().
std::uint8_t At(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

bool HasAt(std::string_view data, std::size_t offset, std::string_view bytes) {
  return data.size() >= offset + bytes.size() && data.substr(offset, bytes.size()) == bytes;
}

bool StartsWith(std::string_view data, std::string_view bytes) { return HasAt(data, 0, bytes); }

bool IsWhitespaceByte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// Space or '>'.
bool IsTagTerminatingByte(std::uint8_t b) { return b == 0x20 || b == 0x3E; }

// Tab, LF, FF, CR and ESC (0x1B) are left out because they occur in text. Bytes from 0x80 up do
// not count as binary either, so UTF-8 text passes.
bool IsBinaryDataByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// `pattern` is upper case; letters in it match either case, every other byte matches exactly.
bool StartsWithIgnoringCase(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto p = static_cast<std::uint8_t>(pattern[i]);
    const std::uint8_t d = At(data, i);
    const bool letter = ascii::IsUpper(static_cast<char>(p));
    // Masking with 0xDF clears the case bit: 'h' (0x68) becomes 'H' (0x48). It is applied only
    // where the pattern has a letter, as '<' (0x3C) would turn into 0x1C and never match.
    if ((letter ? (d & 0xDF) : d) != p) return false;
  }
  return true;
}

// The order is free although "<B" is a prefix of "<BODY": IsHtml also requires a terminating byte
// after the tag, and 'O' is none.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool IsHtml(std::string_view data) {
  for (std::string_view tag : kHtmlTags) {
    // The strict size comparison keeps the read after the tag in range. Data that ends right after
    // "<html" is therefore not HTML, while "<html>" is.
    if (StartsWithIgnoringCase(data, tag) && data.size() > tag.size() && IsTagTerminatingByte(At(data, tag.size())))
      return true;
  }
  return false;
}

std::uint32_t BigEndian32(std::string_view data, std::size_t offset) {
  // The caller guarantees four bytes from `offset`. Each byte is widened before the shift so that
  // a high first byte cannot reach the sign bit of an int. Bytes 00 00 00 18 give 24.
  return static_cast<std::uint32_t>(At(data, offset)) << 24 | static_cast<std::uint32_t>(At(data, offset + 1)) << 16 |
         static_cast<std::uint32_t>(At(data, offset + 2)) << 8 | static_cast<std::uint32_t>(At(data, offset + 3));
}

// An ISO base media file: an "ftyp" box whose major or one of whose compatible brands starts with "mp4".
bool IsMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  const std::uint32_t box_size = BigEndian32(data, 0);
  // The whole box must lie within the sniffed bytes, which also bounds the brand loop below. A box
  // of 24 bytes has compatible brands at 16 and 20.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (!HasAt(data, 4, "ftyp")) return false;
  if (HasAt(data, 8, "mp4")) return true;
  // Bytes 12 to 15 hold the minor version; compatible brands follow, four bytes each.
  for (std::size_t read = 16; read < box_size; read += 4) {
    if (HasAt(data, read, "mp4")) return true;
  }
  return false;
}

// Length of the EBML variable-size integer starting at `offset`: one plus the number of leading zero bits.
std::size_t VintLength(std::string_view data, std::size_t offset) {
  const std::uint8_t first = At(data, offset);
  std::size_t length = 1;
  // 0x84 gives 1 and 0x42 gives 2. The limit of 8 ends the loop for a zero byte, which has no
  // marker bit.
  for (std::uint8_t mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML document whose DocType element (0x42 0x82), within the first 38 bytes, says "webm".
bool IsWebm(std::string_view data) {
  if (!StartsWith(data, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
    if (At(data, iter) != 0x42 || At(data, iter + 1) != 0x82) continue;
    // Past the two ID bytes comes the size field, then the text: in 42 82 84 "webm" the size takes
    // one byte, so the text starts at iter + 3.
    std::size_t value = iter + 2;
    if (value >= data.size()) return false;
    // This may move past the end of the data; the loop and HasAt below both check for that.
    value += VintLength(data, value);
    // The value may be padded with leading zero bytes.
    while (value < data.size() && At(data, value) == 0x00) ++value;
    if (HasAt(data, value, "webm")) return true;
  }
  return false;
}

// Matches a type whose text does not depend on leading whitespace; "" when none fits.
std::string_view MatchBinarySignature(std::string_view data) {
  // The first match wins, and these checks see the data with its leading whitespace, so " %PDF-"
  // is not a PDF.
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return kTextPlain;

  // Images.
  if (StartsWith(data, std::string_view("\x00\x00\x01\x00", 4)) ||
      StartsWith(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (StartsWith(data, "BM")) return "image/bmp";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  // RIFF is a container shared by several types: bytes 4 to 7 hold a size and are skipped, and the
  // form name at 8 decides.
  if (StartsWith(data, "RIFF") && HasAt(data, 8, "WEBPVP")) return "image/webp";
  if (StartsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video.
  if (StartsWith(data, ".snd")) return "audio/basic";
  if (StartsWith(data, "FORM") && HasAt(data, 8, "AIFF")) return "audio/aiff";
  if (StartsWith(data, "ID3")) return "audio/mpeg";
  // The explicit length keeps the NUL in the pattern; a view built from the bare literal would
  // stop before it.
  if (StartsWith(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (StartsWith(data, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (StartsWith(data, "RIFF") && HasAt(data, 8, "AVI ")) return "video/avi";
  if (StartsWith(data, "RIFF") && HasAt(data, 8, "WAVE")) return "audio/wave";
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";

  // Fonts.
  // The 34 bytes before the "LP" magic are sizes and flags, and are not compared.
  if (HasAt(data, 34, "LP")) return "application/vnd.ms-fontobject";
  // Without the length this view would be empty, and an empty pattern matches any data.
  if (StartsWith(data, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (StartsWith(data, "OTTO")) return "font/otf";
  if (StartsWith(data, "ttcf")) return "font/collection";
  if (StartsWith(data, "wOFF")) return "font/woff";
  if (StartsWith(data, "wOF2")) return "font/woff2";

  // Archives and code.
  if (StartsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(data, "PK\x03\x04")) return "application/zip";
  if (StartsWith(data, std::string_view("Rar!\x1A\x07\x00", 7)) ||
      StartsWith(data, std::string_view("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  if (StartsWith(data, std::string_view("\0asm", 4))) return "application/wasm";
  return {};
}

}  // namespace

// The result refers to a string literal, so it stays valid after `data` is gone.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));

  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhitespaceByte(At(data, first_non_ws))) ++first_non_ws;
  // Empty or all-whitespace input leaves this empty, matches nothing and ends up as plain text.
  const std::string_view trimmed = data.substr(first_non_ws);
  if (IsHtml(trimmed)) return "text/html; charset=utf-8";
  if (StartsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  if (std::string_view type = MatchBinarySignature(data); !type.empty()) return type;

  // A single binary byte among those looked at is enough.
  for (char c : data) {
    if (IsBinaryDataByte(static_cast<std::uint8_t>(c))) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace velk::http
