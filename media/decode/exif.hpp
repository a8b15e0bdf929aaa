#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/facts.hpp"

namespace velk::media::decode {

/// "YYYY-MM-DDTHH:MM:SS" from EXIF's "YYYY:MM:DD HH:MM:SS", with `offset` ("+02:00") appended when it is one;
/// nothing when the date is malformed or left blank ("0000:00:00 00:00:00").
std::optional<std::string> ExifTakenAt(std::string_view date_time, std::string_view offset);

/// Fills the date taken and the camera's make and model from an EXIF block (TIFF structure, with or without the
/// "Exif\0\0" marker JPEG puts before it). A block Exiv2 cannot parse leaves them empty.
void ReadExifBlock(const std::uint8_t* data, std::size_t size, Facts& facts);

/// The same from the first bytes of an image file, for formats whose EXIF libvips does not hand over.
void ReadExifFromFilePrefix(const std::string& prefix, Facts& facts);

}  // namespace velk::media::decode
