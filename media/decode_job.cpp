/*
 * Packs job parameters, facts and thumbnails into flat byte strings and reads them back. Integers
 * are written low byte first at fixed widths and carry no tags, so an Encode function and its
 * Parse partner must keep the same fields in the same order. The parsers that take a string read
 * through a Reader, which remembers its first failure and gives zeros or empty views afterwards.
 * They can therefore read on without checks, as long as they ask End before returning what they
 * read.
 */
#include "media/decode_job.hpp"

#include <bit>
#include <cmath>
#include <optional>

namespace velk::media {

namespace {

constexpr int kMostEdge = 1 << 16;

// Appends the low `bytes` bytes, lowest first whatever the host's byte order: Put(out, 0x0102, 2)
// adds 02, then 01.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads fields off the front of a payload; any read past its end, or a bad field, sets failed.
class Reader {
 public:
  // Keeps a view, not a copy, so the payload must outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}

  // At most 8 bytes, or the shift would pass the width of the result. A failed read consumes
  // nothing and gives 0.
  std::uint64_t Get(std::size_t bytes) {
    if (failed_ || in_.size() < bytes) {
      Fail("payload ends early");
      return 0;
    }
    std::uint64_t value = 0;
    // Without the cast through unsigned char, a byte of 0x80 or more could sign-extend and set all
    // the bits above it.
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(bytes);
    return value;
  }
  std::string_view Take(std::size_t bytes) {
    if (failed_ || in_.size() < bytes) {
      Fail("payload ends early");
      return {};
    }
    const std::string_view taken = in_.substr(0, bytes);
    in_.remove_prefix(bytes);
    return taken;
  }
  // False for an absent field and after a failure alike, so a caller then skips the value.
  bool Present() {
    const std::uint64_t flag = Get(1);
    if (flag > 1) Fail("bad presence byte");
    return flag == 1 && !failed_;
  }
  // The first reason is kept, since checks made on the zeros of a failed read would fail for a
  // misleading reason.
  void Fail(std::string why) {
    if (!failed_) why_ = std::move(why);
    failed_ = true;
  }
  error::Result<void> End() {
    if (!failed_ && !in_.empty()) Fail("bytes after the last field");
    if (failed_) return error::Error(why_);
    return {};
  }
  std::string_view rest() const { return in_; }

 private:
  std::string_view in_;
  bool failed_ = false;
  std::string why_;
};

}  // namespace

// Rebuilds the code point of each sequence and checks it afterwards: C3 A9 gives 3 << 6 | 0x29 =
// 0xE9, which two bytes may hold. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 that two bytes start at, and
    // is refused; F4 90 80 80 gives 0x110000, past the last code point.
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

namespace {

void PutInt(std::string& out, const std::optional<std::int64_t>& value) {
  out.push_back(value ? 1 : 0);
  if (value) Put(out, static_cast<std::uint64_t>(*value), 8);
}

void PutText(std::string& out, const std::optional<std::string>& value) {
  out.push_back(value ? 1 : 0);
  if (!value) return;
  const std::string_view text = std::string_view(*value).substr(0, kMaxFactTextBytes);
  Put(out, text.size(), 2);
  out.append(text);
}

// An out-of-range value is still returned; the caller drops it because End then fails. A value
// with its top bit set turns negative in the cast, so a minimum of 0 refuses it.
std::optional<std::int64_t> GetInt(Reader& in, std::string_view name, std::int64_t min, std::int64_t max) {
  if (!in.Present()) return std::nullopt;
  const auto value = static_cast<std::int64_t>(in.Get(8));
  if (value < min || value > max) in.Fail(std::string(name) + " out of range");
  return value;
}

std::optional<std::string> GetText(Reader& in, std::string_view name) {
  if (!in.Present()) return std::nullopt;
  const std::size_t length = in.Get(2);
  // Once this fails, Take gives an empty view, so no overlong text is copied.
  if (length > kMaxFactTextBytes) in.Fail(std::string(name) + " longer than the limit");
  const std::string_view text = in.Take(length);
  if (!IsValidUtf8(text)) in.Fail(std::string(name) + " is not UTF-8");
  return std::string(text);
}

constexpr std::int64_t kMost = INT64_MAX;

}  // namespace

std::string EncodeFactsJob(std::int64_t file_type) {
  std::string out;
  Put(out, static_cast<std::uint64_t>(file_type), 8);
  return out;
}

error::Result<std::int64_t> ParseFactsJob(std::string_view arguments) {
  Reader in(arguments);
  const auto file_type = static_cast<std::int64_t>(in.Get(8));
  if (auto end = in.End(); !end) return end.error();
  return file_type;
}

std::string EncodeThumbnailJob(const ThumbnailJob& job) {
  std::string out;
  Put(out, static_cast<std::uint64_t>(job.file_type), 8);
  Put(out, static_cast<std::uint64_t>(job.longest_edge), 4);
  out.push_back(job.format == ThumbnailFormat::kJpeg ? 1 : 0);
  return out;
}

error::Result<ThumbnailJob> ParseThumbnailJob(std::string_view arguments) {
  Reader in(arguments);
  ThumbnailJob job;
  job.file_type = static_cast<std::int64_t>(in.Get(8));
  const std::uint64_t edge = in.Get(4);
  const std::uint64_t format = in.Get(1);
  // Checked as unsigned before the narrowing to int: an edge of -1 arrives as 4294967295 and is
  // refused.
  if (edge < 1 || edge > kMostEdge) in.Fail("longest edge out of range");
  if (format > 1) in.Fail("unknown thumbnail format");
  if (auto end = in.End(); !end) return end.error();
  job.longest_edge = static_cast<int>(edge);
  job.format = format == 1 ? ThumbnailFormat::kJpeg : ThumbnailFormat::kWebp;
  return job;
}

std::uint8_t StatusCode(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kDone:
      return 0;
    case DecodeStatus::kUnsupported:
      return 1;
    case DecodeStatus::kUnreadable:
    // Shares code 2 with kUnreadable, so ParseStatusCode never gives it back.
    case DecodeStatus::kWorkerFailed:
      return 2;
  }
  return 2;
}

error::Result<DecodeStatus> ParseStatusCode(std::uint8_t code) {
  switch (code) {
    case 0:
      return DecodeStatus::kDone;
    case 1:
      return DecodeStatus::kUnsupported;
    case 2:
      return DecodeStatus::kUnreadable;
    default:
      return error::Error("unknown decode status " + std::to_string(code));
  }
}

// Facts with nothing set take 15 bytes, one zero presence byte for each field.
std::string EncodeFacts(const Facts& facts) {
  std::string out;
  PutInt(out, facts.width);
  PutInt(out, facts.height);
  PutInt(out, facts.orientation);
  PutInt(out, facts.duration_ms);
  PutText(out, facts.video_codec);
  PutText(out, facts.audio_codec);
  out.push_back(facts.frame_rate ? 1 : 0);
  if (facts.frame_rate) Put(out, std::bit_cast<std::uint64_t>(*facts.frame_rate), 8);
  PutInt(out, facts.bit_rate);
  PutText(out, facts.taken_at);
  PutText(out, facts.camera_make);
  PutText(out, facts.camera_model);
  PutText(out, facts.title);
  PutText(out, facts.artist);
  PutText(out, facts.album);
  PutInt(out, facts.track);
  return out;
}

error::Result<Facts> ParseFacts(std::string_view payload) {
  Reader in(payload);
  Facts facts;
  facts.width = GetInt(in, "width", 0, kMost);
  facts.height = GetInt(in, "height", 0, kMost);
  facts.orientation = GetInt(in, "orientation", 1, 8);
  facts.duration_ms = GetInt(in, "duration", 0, kMost);
  facts.video_codec = GetText(in, "video codec");
  facts.audio_codec = GetText(in, "audio codec");
  if (in.Present()) {
    const double rate = std::bit_cast<double>(in.Get(8));
    // NaN is not below 0, so it needs the finite check.
    if (!std::isfinite(rate) || rate < 0) in.Fail("frame rate out of range");
    facts.frame_rate = rate;
  }
  facts.bit_rate = GetInt(in, "bit rate", 0, kMost);
  facts.taken_at = GetText(in, "date taken");
  facts.camera_make = GetText(in, "camera make");
  facts.camera_model = GetText(in, "camera model");
  facts.title = GetText(in, "title");
  facts.artist = GetText(in, "artist");
  facts.album = GetText(in, "album");
  facts.track = GetInt(in, "track", 0, kMost);
  if (auto end = in.End(); !end) return end.error();
  return facts;
}

// The image has no length of its own: it runs from byte 16 to the payload's end.
std::string EncodeThumbnail(const ThumbnailOutcome& thumbnail) {
  std::string out;
  Put(out, static_cast<std::uint64_t>(thumbnail.width), 8);
  Put(out, static_cast<std::uint64_t>(thumbnail.height), 8);
  out.append(thumbnail.image);
  return out;
}

error::Result<ThumbnailOutcome> ParseThumbnail(std::string_view payload, int longest_edge) {
  Reader in(payload);
  ThumbnailOutcome thumbnail;
  thumbnail.width = static_cast<std::int64_t>(in.Get(8));
  thumbnail.height = static_cast<std::int64_t>(in.Get(8));
  if (thumbnail.width < 1 || thumbnail.height < 1 || thumbnail.width > longest_edge || thumbnail.height > longest_edge)
    in.Fail("thumbnail size out of range");
  if (in.rest().empty()) in.Fail("thumbnail without an image");
  // Takes all that is left, so End finds no trailing bytes here and reports just the failures
  // above.
  thumbnail.image = std::string(in.Take(in.rest().size()));
  if (auto end = in.End(); !end) return end.error();
  return thumbnail;
}

}  // namespace velk::media
