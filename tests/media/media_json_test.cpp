// The media object's text, and the query that asks the listing for it.

#include "media/media_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/writer.hpp"

namespace velk::media {
namespace {

// Copies the result into a string of its own, because the writer that produced it ends with this
// function.
std::string Text(const MediaRow* row, bool indent = false) {
  json::Writer w(indent);
  WriteMedia(w, row);
  return std::string(w.Text());
}

// A null row stands for a file with no media record yet. The whole text is compared, so a key that
// is dropped, added or moved fails the test.
TEST(MediaJSON, NoRowIsPendingWithEveryFactNull) {
  EXPECT_EQ(Text(nullptr),
            "{\"Status\":\"pending\",\"Reason\":null,\"Version\":null,\"Size\":null,\"ModifiedAt\":null,"
            "\"Width\":null,\"Height\":null,\"Orientation\":null,\"DurationMs\":null,\"VideoCodec\":null,"
            "\"AudioCodec\":null,\"FrameRate\":null,\"BitRate\":null,\"TakenAt\":null,\"CameraMake\":null,"
            "\"CameraModel\":null,\"Title\":null,\"Artist\":null,\"Album\":null,\"Track\":null}");
}

TEST(MediaJSON, EveryFactInItsPlaceAndForm) {
  MediaRow row;
  row.status = "ready";
  row.version = "00ff00ff00ff00ff";
  row.size = 1234;
  // 1700000000 is 22:13:20 UTC; the offset of 3600 seconds makes it 23:13:20+01:00, and
  // 250,000,000 nanoseconds print as .25 without trailing zeros.
  row.modified_at = time::Time::FromUnix(1700000000, 250000000, 3600);
  Facts& f = row.facts;
  f.width = 640;
  f.height = 480;
  f.orientation = 6;
  f.duration_ms = 90500;
  f.video_codec = "h264";
  f.audio_codec = "aac";
  f.frame_rate = 29.97;
  f.bit_rate = 800000;
  f.taken_at = "2024-05-01T10:00:00+02:00";
  f.camera_make = "Can<on>";
  f.camera_model = "EOS \"R\"";
  f.title = "T";
  f.artist = "A";
  f.album = "B";
  f.track = 7;
  EXPECT_EQ(Text(&row),
            "{\"Status\":\"ready\",\"Reason\":null,\"Version\":\"00ff00ff00ff00ff\",\"Size\":1234,"
            "\"ModifiedAt\":\"2023-11-14T23:13:20.25+01:00\",\"Width\":640,\"Height\":480,\"Orientation\":6,"
            "\"DurationMs\":90500,\"VideoCodec\":\"h264\",\"AudioCodec\":\"aac\",\"FrameRate\":29.97,"
            "\"BitRate\":800000,\"TakenAt\":\"2024-05-01T10:00:00+02:00\",\"CameraMake\":\"Can\\u003con\\u003e\","
            "\"CameraModel\":\"EOS \\\"R\\\"\",\"Title\":\"T\",\"Artist\":\"A\",\"Album\":\"B\",\"Track\":7}");
}

TEST(MediaJSON, NumbersJSONCannotHoldAreNull) {
  // JSON has no literal for NaN or infinity, so writing either as a number would make the whole
  // object unparsable.
  for (const double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    MediaRow row;
    row.facts.frame_rate = odd;
    EXPECT_NE(Text(&row).find("\"FrameRate\":null"), std::string::npos);
  }
  MediaRow whole;
  whole.facts.frame_rate = 30;
  // The comma in the searched text rules out 30.0 as well as a longer number such as 300.
  EXPECT_NE(Text(&whole).find("\"FrameRate\":30,"), std::string::npos);
}

TEST(MediaJSON, FailureCarriesItsReason) {
  MediaRow row;
  row.status = "failed";
  row.reason = "the decoder worker crashed (signal 11)";
  const std::string text = Text(&row, true);
  // Indenting uses one space per level and one after the colon. Comparing just the start leaves
  // the null facts after it out of this test.
  EXPECT_TRUE(
      text.starts_with("{\n \"Status\": \"failed\",\n \"Reason\": \"the decoder worker crashed (signal 11)\",\n"))
      << text;
}

TEST(WantsMedia, ReadsTheIncludeParameter) {
  struct Case {
    const char* query;
    bool wanted;
  };
  // The name and each list item must match whole, so xinclude and medias do not count. A comma may
  // also arrive percent-encoded, with its hex digit in either case.
  for (const Case& c :
       {Case{"include=media", true}, Case{"limit=5&include=media", true}, Case{"include=storage,media", true},
        Case{"include=storage%2Cmedia", true}, Case{"include=media%2cstorage", true}, Case{"", false},
        Case{"include=", false}, Case{"include=medias", false}, Case{"xinclude=media", false}, Case{"media", false},
        Case{"include=storage", false}})
    EXPECT_EQ(WantsMedia(c.query), c.wanted) << c.query;
}

}  // namespace
}  // namespace velk::media
