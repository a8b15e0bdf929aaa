#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "files/listing_extension.hpp"
#include "media/media_row.hpp"
#include "platform/json/writer.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::media {

/// Writes a record's media object: Status, Reason, Version, Size, ModifiedAt, Width, Height, Orientation,
/// DurationMs, VideoCodec, AudioCodec, FrameRate, BitRate, TakenAt, CameraMake, CameraModel, Title, Artist, Album,
/// Track, each null when unknown. No row yet (`row` null): "pending" and nothing known.
void WriteMedia(json::Writer& w, const MediaRow* row);

/// Whether a still-encoded query asks for the media objects: "include=media" (among comma-separated names).
bool WantsMedia(std::string_view raw_query);

/// Adds "Media" to each record of the listing when its query has include=media: the media object, or null when
/// the record has no row yet.
class MediaListing final : public files::ListingExtension {
 public:
  explicit MediaListing(sql::Pool& pool) : pool_(pool) {}
  bool Wanted(std::string_view raw_query) const override { return WantsMedia(raw_query); }
  std::string_view QueryPart() const override { return "include=media"; }
  files::ExtraMembers Prepare(const std::vector<std::uint64_t>& ids) const override;

 private:
  sql::Pool& pool_;
};

}  // namespace velk::media
