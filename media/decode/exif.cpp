/*
 * Turns EXIF metadata into the time a photo was taken and the camera's make and model. Both
 * readers have Exiv2 parse their input and hand the result to FillFrom, which writes into the
 * caller's Facts. The date passes through ExifTakenAt, which checks it character by character
 * before rewriting it. Standard exceptions from parsing stop here, and a field that yields nothing
 * keeps the value it had.
 */
#include "media/decode/exif.hpp"

#include <cctype>
#include <cstring>
#include <exception>
#include <exiv2/exiv2.hpp>

namespace velk::media::decode {
namespace {

constexpr std::uint16_t kDateTimeOriginalTag = 0x9003;
constexpr std::uint16_t kOffsetTimeOriginalTag = 0x9011;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

bool Digits(std::string_view text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !text.empty();
}

bool ValidOffset(std::string_view offset) {
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && Digits(offset.substr(1, 2)) &&
         offset[3] == ':' && Digits(offset.substr(4, 2));
}

std::optional<std::string> Text(const Exiv2::ExifData& exif, const Exiv2::ExifKey& key) {
  auto it = exif.findKey(key);
  if (it == exif.end()) return std::nullopt;
  std::string value = it->toString();
  std::string_view trimmed = Trimmed(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void FillFrom(const Exiv2::ExifData& exif, Facts& facts) {
  if (auto make = Text(exif, Exiv2::ExifKey("Exif.Image.Make"))) facts.camera_make = std::move(make);
  if (auto model = Text(exif, Exiv2::ExifKey("Exif.Image.Model"))) facts.camera_model = std::move(model);
  auto date = Text(exif, Exiv2::ExifKey(kDateTimeOriginalTag, "Photo"));
  // An offset is no use without a date, so it is looked up only after one is found.
  if (!date) return;
  auto offset = Text(exif, Exiv2::ExifKey(kOffsetTimeOriginalTag, "Photo"));
  if (auto taken = ExifTakenAt(*date, offset.value_or(""))) facts.taken_at = std::move(taken);
}

}  // namespace

std::optional<std::string> ExifTakenAt(std::string_view date_time, std::string_view offset) {
  date_time = Trimmed(date_time);
  if (date_time.size() != 19) return std::nullopt;
  for (std::size_t i = 0; i < date_time.size(); ++i) {
    const char c = date_time[i];
    const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    // Index 10 must be a space, the other four separators colons and the rest digits, so the stoi
    // calls below cannot throw.
    if (separator ? c != (i == 10 ? ' ' : ':') : !std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const int year = std::stoi(std::string(date_time.substr(0, 4)));
  const int month = std::stoi(std::string(date_time.substr(5, 2)));
  const int day = std::stoi(std::string(date_time.substr(8, 2)));
  const int hour = std::stoi(std::string(date_time.substr(11, 2)));
  const int minute = std::stoi(std::string(date_time.substr(14, 2)));
  const int second = std::stoi(std::string(date_time.substr(17, 2)));
  // Second 60 passes, since a leap second is written that way.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::string out(date_time);
  out[4] = '-';
  out[7] = '-';
  out[10] = 'T';
  offset = Trimmed(offset);
  // An offset of another shape is dropped and the date kept: "2024:05:01 10:20:30" gives
  // "2024-05-01T10:20:30+02:00" with "+02:00", but "2024-05-01T10:20:30" with "+2".
  if (ValidOffset(offset)) out += offset;
  return out;
}

void ReadExifBlock(const std::uint8_t* data, std::size_t size, Facts& facts) {
  static constexpr char kMarker[] = "Exif\0\0";
  if (size >= 6 && std::memcmp(data, kMarker, 6) == 0) {
    data += 6;
    size -= 6;
  }
  // A TIFF header alone takes 8 bytes, and the cast below would cut off a size above UINT32_MAX.
  if (size < 8 || size > UINT32_MAX) return;
  try {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, data, static_cast<std::uint32_t>(size));
    FillFrom(exif, facts);
  } catch (const std::exception&) {
    // Corrupt EXIF only costs these facts, never the image's.
  }
}

void ReadExifFromFilePrefix(const std::string& prefix, Facts& facts) {
  if (prefix.empty()) return;
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(prefix.data()),
                                           static_cast<long>(prefix.size()));
    if (image.get() == nullptr) return;
    // The prefix may end in the middle of the metadata; if Exiv2 throws over that, `facts` stays
    // as it was.
    image->readMetadata();
    FillFrom(image->exifData(), facts);
  } catch (const std::exception&) {
  }
}

}  // namespace velk::media::decode
