/*
 * Turns stored media rows into JSON and decides from a query string whether a file listing carries
 * them. Prepare loads the rows for a list of IDs up front and returns a function that needs no
 * further query; given a record's ID, it renders that row through WriteMedia and hands back a text
 * fragment ready to follow the record's other members. Unknown facts become null, so the object
 * has the same keys whatever is known.
 */
#include "media/media_json.hpp"

#include <charconv>
#include <cmath>
#include <memory>

#include "module/errors/errors.hpp"
#include "platform/json/json.hpp"

namespace velk::media {

namespace {

template <typename T>
void Optional(json::Writer& w, const std::optional<T>& value) {
  if (value) {
    json::WriteValue(w, *value);
  } else {
    w.Null();
  }
}

// to_chars picks the shortest text that reads back as the same double, at most 24 characters, so
// the buffer is large enough and 29.97 stays 29.97.
void Number(json::Writer& w, const std::optional<double>& value) {
  char text[32];
  const auto [end, ec] = value ? std::to_chars(text, text + sizeof text, *value) : std::to_chars_result{};
  // JSON has no NaN or infinity, and to_chars fails on neither: those spell letters.
  if (!value || ec != std::errc() || !std::isfinite(*value)) {
    w.Null();
    return;
  }
  char* p = w.BeginValue(static_cast<std::size_t>(end - text));
  for (const char* c = text; c != end; ++c) *p++ = *c;
  w.EndValue(p);
}

// Compares names and returns values as they stand, without percent-decoding. The last occurrence
// wins: for "include=a&include=media" the result is "media" and `twice` is set. A name without "="
// counts as present with an empty value. The result points into `query`, so it lives no longer
// than that text.
std::string_view ParameterValue(std::string_view query, std::string_view name, bool& twice) {
  std::string_view found;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      twice = twice || seen;
      seen = true;
      found = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

}  // namespace

void WriteMedia(json::Writer& w, const MediaRow* row) {
  // Stands in for a missing row: its defaults give the status "pending" and leave the optional
  // fields empty, so they come out as null.
  static const MediaRow kNone{};
  const MediaRow& m = row != nullptr ? *row : kNone;
  const Facts& f = m.facts;
  w.BeginObject();
  w.FieldKey("Status");
  w.String(m.status);
  w.FieldKey("Reason");
  Optional(w, m.reason);
  w.FieldKey("Version");
  Optional(w, m.version);
  w.FieldKey("Size");
  Optional(w, m.size);
  w.FieldKey("ModifiedAt");
  // A time beyond the years JSON texts take is as good as unknown: the listing's stream cannot fail half-way.
  if (m.modified_at && json::IsWritableTime(*m.modified_at)) {
    w.Timestamp(*m.modified_at);
  } else {
    w.Null();
  }
  w.FieldKey("Width");
  Optional(w, f.width);
  w.FieldKey("Height");
  Optional(w, f.height);
  w.FieldKey("Orientation");
  Optional(w, f.orientation);
  w.FieldKey("DurationMs");
  Optional(w, f.duration_ms);
  w.FieldKey("VideoCodec");
  Optional(w, f.video_codec);
  w.FieldKey("AudioCodec");
  Optional(w, f.audio_codec);
  w.FieldKey("FrameRate");
  Number(w, f.frame_rate);
  w.FieldKey("BitRate");
  Optional(w, f.bit_rate);
  w.FieldKey("TakenAt");
  Optional(w, f.taken_at);
  w.FieldKey("CameraMake");
  Optional(w, f.camera_make);
  w.FieldKey("CameraModel");
  Optional(w, f.camera_model);
  w.FieldKey("Title");
  Optional(w, f.title);
  w.FieldKey("Artist");
  Optional(w, f.artist);
  w.FieldKey("Album");
  Optional(w, f.album);
  w.FieldKey("Track");
  Optional(w, f.track);
  w.EndObject();
}

// Walks the names from left to right. For "size%2Cmedia" the scan stops at 4 with a separator of 3
// characters, "size" does not match, and dropping 7 characters leaves "media".
bool WantsMedia(std::string_view raw_query) {
  bool twice = false;
  std::string_view rest = ParameterValue(raw_query, "include", twice);
  // Names are separated by commas, encoded ("%2C") or not.
  while (true) {
    std::size_t end = 0;
    std::size_t separator = 0;
    while (end < rest.size() && separator == 0) {
      if (rest[end] == ',') {
        separator = 1;
      } else if (rest.substr(end, 2) == "%2" && end + 2 < rest.size() &&
                 (rest[end + 2] == 'C' || rest[end + 2] == 'c')) {
        separator = 3;
      } else {
        ++end;
      }
    }
    if (rest.substr(0, end) == "media") return true;
    // No separator means that the scan reached the end, so the name just compared was the last.
    if (separator == 0) return false;
    rest.remove_prefix(end + separator);
  }
}

files::ExtraMembers MediaListing::Prepare(const std::vector<std::uint64_t>& ids) const {
  auto rows = std::make_shared<std::unordered_map<std::uint64_t, MediaRow>>();
  errors::HandleError(errors::ErrDatabase, LoadMediaRows(pool_, ids, *rows));
  auto text = std::make_shared<std::string>();
  // The captured pointers keep the rows and the buffer alive as long as the function. The buffer
  // is shared between calls, so a returned view holds only until the next one.
  return [rows, text](std::uint64_t id, bool indent, std::size_t depth) -> std::string_view {
    // The member as a writer places it in a one-member object at the record's depth, without that object's
    // brackets.
    json::Writer w = json::Writer::Nested(indent, depth, std::move(*text));
    w.BeginObject();
    w.FieldKey("Media");
    const auto found = rows->find(id);
    if (found == rows->end()) {
      w.Null();
    } else {
      WriteMedia(w, &found->second);
    }
    w.EndObject();
    *text = w.TakeText();
    std::string_view member(*text);
    member.remove_prefix(1);
    member.remove_suffix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\n')) member.remove_suffix(1);
    (*text)[0] = ',';
    // The opening bracket's place now holds the comma: {"Media":null} becomes ,"Media":null, which
    // is the 12 characters of the member plus one.
    return std::string_view(text->data(), member.size() + 1);
  };
}

}  // namespace velk::media
