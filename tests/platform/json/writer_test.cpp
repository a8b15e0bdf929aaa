#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/time/time_text.hpp"

namespace velk::json {
namespace {

// The text a time must have: the general formatter's, quoted.
std::string Expected(const time::Time& t) {
  std::string text = "\"";
  time::AppendRfc3339(text, t, time::Rfc3339Fraction::kTrimmedNanos);
  return text + "\"";
}

// The writer keeps the text of the last day and offset it wrote; times that change one, the other or neither must
// each come out as the general formatter writes them.
TEST(WriterTimes, ASequenceOfDaysAndOffsetsReadsAsEachAlone) {
  constexpr std::int64_t kMidnight = 1'700'006'400;  // 2023-11-15T00:00:00Z
  const std::vector<time::Time> times = {
      time::Time::FromUnix(kMidnight, 0, 0),
      time::Time::FromUnix(kMidnight + 1, 0, 0),                // same day
      time::Time::FromUnix(kMidnight + 1, 0, 3600),             // same instant, another offset
      time::Time::FromUnix(kMidnight - 1, 0, 0),                // the day before, last second
      time::Time::FromUnix(kMidnight - 1, 0, 3600),             // the same instant past midnight in that zone
      time::Time::FromUnix(kMidnight + 86399, 999'999'999, 0),  // last nanosecond of the day
      time::Time::FromUnix(kMidnight + 86400, 10, 0),           // next day, trailing zeros trimmed
      time::Time::FromUnix(kMidnight, 0, -34200),               // -09:30
      time::Time::FromUnix(kMidnight, 0, 45),                   // a sub-minute offset shows as +00:00
      time::Time::FromUnix(-1, 0, 0),                           // before the epoch
      time::Time::FromUnix(-86400, 0, 0),
      time::Time{},                                 // the zero time
      time::Time::FromUnix(253'402'300'799, 0, 0),  // 9999-12-31T23:59:59Z
      time::Time::FromUnix(kMidnight, 0, 0),        // back to the first day
  };
  for (const time::Time& t : times) {
    std::string one;
    ASSERT_TRUE(AppendTime(one, t));
    EXPECT_EQ(one, Expected(t)) << t.UnixSeconds() << " " << t.OffsetSeconds();
  }
  Writer writer;
  writer.BeginArray();
  for (const time::Time& t : times) writer.Timestamp(t);
  writer.EndArray();
  std::string joined = "[";
  for (std::size_t i = 0; i < times.size(); ++i) joined += (i ? "," : "") + Expected(times[i]);
  EXPECT_EQ(writer.Text(), joined + "]");
  EXPECT_FALSE(writer.Failure());
}

TEST(WriterTimes, AnUnwritableTimeAfterAWritableOneOfTheSameDayOffsetStillFails) {
  std::string out;
  ASSERT_TRUE(AppendTime(out, time::Time::FromUnix(253'402'300'799, 0, 0)));
  EXPECT_FALSE(AppendTime(out, time::Time::FromUnix(253'402'300'800, 0, 0)));
  EXPECT_FALSE(AppendTime(out, time::Time::FromUnix(253'402'300'799, 0, 1)));  // the offset carries it over
  EXPECT_EQ(out, "\"9999-12-31T23:59:59Z\"");
}

struct Inner {
  std::string Name;
  std::vector<std::int64_t> Values;
  static constexpr auto Describe() {
    return record::Fields(record::Field("Name", &Inner::Name), record::Field("Values", &Inner::Values));
  }
};

// A value made apart by a Nested writer at the place's depth reads as the one written in place.
TEST(WriterNested, PutValueWritesWhatWritingInPlaceWrites) {
  const Inner inner{"a<b", {1, -2, 3}};
  for (const bool indent : {false, true}) {
    Writer in_place(indent);
    in_place.BeginObject();
    in_place.FieldKey("List");
    in_place.BeginArray();
    in_place.Uint(1);
    WriteValue(in_place, inner);
    WriteValue(in_place, inner);
    in_place.EndArray();
    in_place.EndObject();

    Writer pieced(indent);
    pieced.BeginObject();
    pieced.FieldKey("List");
    pieced.BeginArray();
    pieced.Uint(1);
    Writer nested = Writer::Nested(indent, pieced.Depth());
    WriteValue(nested, inner);
    const std::string text = nested.TakeText();
    pieced.PutValue(text);
    pieced.PutValue(text);
    pieced.EndArray();
    pieced.EndObject();
    EXPECT_EQ(pieced.Text(), in_place.Text()) << "indent " << indent;
  }
}

// A streaming writer hands its text over once a piece is full, also after values written through BeginValue.
TEST(WriterStream, RoomWrittenDirectlyIsHandedOverInPieces) {
  std::string received;
  Writer writer(
      false, {},
      [&received](std::string_view piece) {
        received += piece;
        return true;
      },
      16);
  writer.BeginArray();
  for (int i = 0; i < 20; ++i) {
    char* p = writer.BeginValue(8);
    std::memcpy(p, "\"value\"", 7);
    writer.EndValue(p + 7);
    EXPECT_LT(writer.Text().size(), 16u + 8u);
  }
  writer.EndArray();
  writer.Flush();
  std::string expected = "[";
  for (int i = 0; i < 20; ++i) expected += (i ? ",\"value\"" : "\"value\"");
  EXPECT_EQ(received, expected + "]");
}

}  // namespace
}  // namespace velk::json
