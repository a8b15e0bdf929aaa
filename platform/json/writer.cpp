#include "platform/json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/time/decimal.hpp"
#include "platform/time/time_text.hpp"

namespace velk::json {

namespace {

// For each ASCII byte: 0 to copy it, else the letter after the backslash ('u' meaning \u00xx).
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0 when that byte
// starts none: overlong forms, surrogates, code points above U+10FFFF and truncated sequences all give 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && IsContinuation(byte(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = byte(i + 1);
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;   // E0 80..9F would be overlong
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return c1 >= low && c1 <= high && IsContinuation(byte(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = byte(i + 1);
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;   // F0 80..8F would be overlong
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would exceed U+10FFFF
    return c1 >= low && c1 <= high && IsContinuation(byte(i + 2)) && IsContinuation(byte(i + 3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

char* WriteQuoted(char* p, std::string_view text) {
  // Byte by byte: the strings of a record are short, and a call to copy each run would cost more than the run.
  *p++ = '"';
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      const char escape = kEscapes[c];
      ++i;
      if (escape == 0) {
        *p++ = static_cast<char>(c);
        continue;
      }
      *p++ = '\\';
      *p++ = escape;
      if (escape == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = kHexDigits[c >> 4];
        *p++ = kHexDigits[c & 0xF];
      }
      continue;
    }
    const std::size_t length = SequenceLength(text, i);
    if (length == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they never travel raw.
    if (c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
      std::memcpy(p, static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
      continue;
    }
    for (const std::size_t stop = i + length; i < stop; ++i) *p++ = data[i];
  }
  *p++ = '"';
  return p;
}

void AppendQuoted(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  out.resize(size + MaxQuotedSize(text.size()));
  char* const end = WriteQuoted(out.data() + size, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// The times of one listing fall on few days: each thread keeps the text around the clock of the last day and zone
// offset it wrote, '"2006-01-02T' and '+01:00"', and writes only the clock and the fraction between them.
struct DayText {
  std::int64_t day = INT64_MIN;
  std::int32_t offset = 0;
  std::uint8_t suffix_length = 0;
  char date[12];    // a writable year has four digits
  char suffix[16];  // the longest offset an int32 of seconds makes, and the quote
};

}  // namespace

bool IsWritableTime(const time::Time& t) {
  // 0000-01-01T00:00:00 and 10000-01-01T00:00:00 as seconds of the local wall clock from the epoch.
  constexpr std::int64_t kFirst = -62'167'219'200;
  constexpr std::int64_t kEnd = 253'402'300'800;
  const std::int64_t wall = t.UnixSeconds() + t.OffsetSeconds();
  return wall >= kFirst && wall < kEnd;
}

error::Error UnwritableTimeError() { return error::Error("time value with a year outside the range 0 to 9999"); }

char* WriteTime(char* p, const time::Time& t) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t wall = t.UnixSeconds() + t.OffsetSeconds();
  const std::int64_t day = wall / kSecondsPerDay - (wall % kSecondsPerDay < 0);
  thread_local DayText known;
  if (known.day != day || known.offset != t.OffsetSeconds()) {
    // The range of writable years starts and ends at midnight, so the day decides it.
    if (!IsWritableTime(t)) return nullptr;
    char midnight[time::kMaxRfc3339];  // "2006-01-02T00:00:00+01:00"
    const char* const end = time::WriteRfc3339(
        midnight, time::Time::FromUnix(day * kSecondsPerDay - t.OffsetSeconds(), 0, t.OffsetSeconds()),
        time::Rfc3339Fraction::kNone);
    known.day = day;
    known.offset = t.OffsetSeconds();
    known.date[0] = '"';
    std::memcpy(known.date + 1, midnight, 11);
    known.suffix_length = static_cast<std::uint8_t>(end - (midnight + 19) + 1);
    std::memcpy(known.suffix, midnight + 19, known.suffix_length - 1u);
    known.suffix[known.suffix_length - 1] = '"';
  }
  std::memcpy(p, known.date, sizeof known.date);
  p += sizeof known.date;
  const auto clock = static_cast<unsigned>(wall - day * kSecondsPerDay);
  p = time::WriteTwoDigits(p, clock / 3600);
  *p++ = ':';
  p = time::WriteTwoDigits(p, clock / 60 % 60);
  *p++ = ':';
  p = time::WriteTwoDigits(p, clock % 60);
  if (t.Nanos() != 0) {
    *p++ = '.';
    char* const digits = p;
    p = time::WritePadded(p, t.Nanos(), 9);
    while (p > digits && p[-1] == '0') --p;
  }
  std::memcpy(p, known.suffix, sizeof known.suffix);  // one fixed-size move; the room takes it
  return p + known.suffix_length;
}

bool AppendTime(std::string& out, const time::Time& t) {
  char text[kMaxTimeSize];
  const char* const end = WriteTime(text, t);
  if (end == nullptr) return false;
  out.append(text, static_cast<std::size_t>(end - text));
  return true;
}

void Writer::Grow(std::size_t size) {
  // The room is zero-filled once as it grows; doubling keeps that to about the text's own size. A streaming writer
  // hands its text over once a piece is full, so it never needs much more than a piece: its room stops there, and the
  // pages a thread keeps for the next document stay few.
  constexpr std::size_t kFirstRoom = 256;
  constexpr std::size_t kPieceSlack = 4096;
  std::size_t room = std::max(2 * out_.size(), kFirstRoom);
  if (sink_) room = std::min(room, piece_ + kPieceSlack);
  out_.resize(std::max(used_ + size, room));
}

void Writer::Null() {
  Separate();
  Put("null");
}

void Writer::Bool(bool value) {
  Separate();
  Put(value ? "true" : "false");
}

void Writer::Int(std::int64_t value) {
  Separate();
  Commit(time::WriteDecimal(Room(time::kMaxDecimal), value));
}

void Writer::Uint(std::uint64_t value) {
  Separate();
  Commit(time::WriteDecimal(Room(time::kMaxDecimal), value));
}

void Writer::String(std::string_view value) {
  Separate();
  Commit(WriteQuoted(Room(MaxQuotedSize(value.size())), value));
}

void Writer::Timestamp(const time::Time& value) {
  Separate();
  const char* const end = WriteTime(Room(kMaxTimeSize), value);
  if (end == nullptr) {
    Fail(UnwritableTimeError());
    Put("null");  // keeps the text well-formed; it is unusable anyway
    return;
  }
  Commit(end);
}

void Writer::Open(char bracket) {
  Separate();
  Put(std::string_view(&bracket, 1));
  first_ = true;
  if (indent_) {
    ++depth_;
    opened_ = true;
  }
}

void Writer::Close(char bracket) {
  char* p = Room(2 + depth_);
  if (indent_) {
    --depth_;
    if (opened_) {
      opened_ = false;  // an empty container stays on one line
    } else {
      p = NewLine(p);
    }
  }
  *p++ = bracket;
  Commit(p);
  first_ = false;
  if (sink_ && used_ >= piece_) Flush();
}

void Writer::Flush() {
  if (!sink_ || used_ == 0) return;
  // A sink that has failed gets nothing more; the rest of the text is dropped as it comes.
  if (!sink_gone_) sink_gone_ = !sink_(Text());
  used_ = 0;
}

void Writer::BeginObject() { Open('{'); }

void Writer::Key(std::string_view key) {
  Separate();
  char* p = WriteQuoted(Room(MaxQuotedSize(key.size()) + 2), key);
  *p++ = ':';
  if (indent_) *p++ = ' ';
  Commit(p);
  first_ = true;
}

void Writer::FieldKey(std::string_view identifier) {
  // A record writes one key per field and row: the separator, the line break, the indentation and the key go
  // straight into the room reserved for them.
  char* p = Room(identifier.size() + depth_ + 6);
  const bool line_break = indent_ ? (!first_ || opened_) : false;
  if (!first_) *p++ = ',';
  if (line_break) p = NewLine(p);
  first_ = true;
  opened_ = false;
  *p++ = '"';
  std::memcpy(p, identifier.data(), identifier.size());
  p += identifier.size();
  *p++ = '"';
  *p++ = ':';
  if (indent_) *p++ = ' ';
  Commit(p);
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() { Open('['); }

void Writer::EndArray() { Close(']'); }

void Writer::Fail(error::Error error) {
  if (!error_) error_ = std::move(error);
}

}  // namespace velk::json
