#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/time/time.hpp"

namespace velk::json {

/// Appends `text` as a quoted JSON string: the short escapes for '"', '\\', LF, CR and TAB; \u00xx for other
/// control bytes and for '<', '>', '&'; \ufffd for each byte outside valid UTF-8; \u2028 and \u2029 for those
/// two characters; every other byte copied.
void AppendQuoted(std::string& out, std::string_view text);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

/// The most bytes WriteQuoted writes for `size` bytes of text.
constexpr std::size_t MaxQuotedSize(std::size_t size) { return 6 * size + 2; }

/// Writes what AppendQuoted appends at `p`, which has room for MaxQuotedSize(text.size()) bytes; returns the end.
char* WriteQuoted(char* p, std::string_view text);

/// Appends `t` as a quoted RFC 3339 time in its own zone, with the fraction trimmed of trailing zeros. False
/// (and nothing appended) when the year lies outside 0..9999.
bool AppendTime(std::string& out, const time::Time& t);

/// The most bytes WriteTime writes.
inline constexpr std::size_t kMaxTimeSize = 66;

/// Writes what AppendTime appends at `p`, which has room for kMaxTimeSize bytes; returns the end, or nullptr (and
/// nothing written) when the year lies outside 0..9999.
char* WriteTime(char* p, const time::Time& t);

/// True when `t` can be written as a time string: its year in its own zone lies within 0..9999.
bool IsWritableTime(const time::Time& t);

/// The failure of an encoding that met a time IsWritableTime refuses.
error::Error UnwritableTimeError();

/// Where a streaming Writer hands its text, piece by piece; false when the text can go nowhere any more.
using Sink = std::function<bool(std::string_view)>;

/// A compact JSON token writer that places the commas itself. Keys and values are written in call order;
/// the caller keeps the nesting balanced. The text is written through a pointer into room reserved ahead (grown by
/// doubling), not appended piece by piece.
class Writer {
 public:
  /// A compact writer.
  Writer() = default;
  /// With `indent`, writes the text that Indent would make of the compact one, in the same single pass.
  explicit Writer(bool indent) : indent_(indent) {}
  /// Writes into `buffer`, emptied first, so a caller can hand the same capacity from one document to the next.
  Writer(bool indent, std::string buffer) : out_(std::move(buffer)), indent_(indent) { out_.clear(); }
  /// Streams: whenever a container closes with at least `piece` bytes written, they go to `sink` and the buffer
  /// starts again, so a document of any size needs about `piece` bytes of memory. Flush hands over the rest.
  Writer(bool indent, std::string buffer, Sink sink, std::size_t piece)
      : out_(std::move(buffer)), indent_(indent), sink_(std::move(sink)), piece_(piece) {
    out_.clear();
  }
  /// A writer of one value that sits `depth` containers deep in another document: its text is what that document's
  /// writer writes there, to be put in with PutValue. Writes into `buffer`, emptied first.
  static Writer Nested(bool indent, std::size_t depth, std::string buffer = {}) {
    Writer w(indent, std::move(buffer));
    w.depth_ = depth;
    return w;
  }

  /// Hands what is buffered to the sink (nothing without one).
  void Flush();
  /// Appends text outside any token, as it is: the line feed after a document.
  void Raw(std::string_view text) { Put(text); }

  /// Writes null.
  void Null();
  /// Writes true or false.
  void Bool(bool value);
  /// Writes a signed integer in decimal.
  void Int(std::int64_t value);
  /// Writes an unsigned integer in decimal.
  void Uint(std::uint64_t value);
  /// Writes a quoted, escaped string.
  void String(std::string_view value);
  /// Writes a time string; a year outside 0..9999 marks the whole encoding as failed.
  void Timestamp(const time::Time& value);
  /// Opens an object.
  void BeginObject();
  /// Writes a member's key and the colon; the member's value comes next.
  void Key(std::string_view key);
  /// Key for a name known to need no escaping, such as a record field's identifier.
  void FieldKey(std::string_view identifier);
  /// Closes an object.
  void EndObject();
  /// Opens a list.
  void BeginArray();
  /// Closes a list.
  void EndArray();

  /// Writes a value whose text was made by a Nested writer of the same indentation at this writer's Depth().
  void PutValue(std::string_view text) {
    char* p = BeginValue(text.size());
    std::memcpy(p, text.data(), text.size());
    EndValue(p + text.size());
  }
  /// For a caller that writes a value's text itself (formatted for Depth()): places the separator before the
  /// value and returns room for `size` bytes of it. EndValue must follow before any other call.
  char* BeginValue(std::size_t size) {
    Separate();
    return Room(size);
  }
  /// Ends the value begun by BeginValue at `end`, as a closed container ends.
  void EndValue(char* end) {
    Commit(end);
    first_ = false;
    if (sink_ && used_ >= piece_) Flush();
  }
  /// Whether the text is indented.
  bool Indented() const { return indent_; }
  /// How many containers are open (with a Nested writer's depth added).
  std::size_t Depth() const { return depth_; }

  /// Marks the encoding as failed; the first failure is kept.
  void Fail(error::Error error);
  /// The first failure, or no error.
  const error::Error& Failure() const { return error_; }
  /// The text written so far.
  std::string_view Text() const { return {out_.data(), used_}; }
  /// Moves the text out; the writer is left empty.
  std::string TakeText() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  // Room for `size` more bytes at the end of the text; Commit sets the end.
  char* Room(std::size_t size) {
    if (out_.size() - used_ < size) Grow(size);
    return out_.data() + used_;
  }
  void Commit(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
  void Grow(std::size_t size);
  void Put(std::string_view text) {
    char* p = Room(text.size());
    std::memcpy(p, text.data(), text.size());
    Commit(p + text.size());
  }
  void Separate() {
    if (first_ && !opened_) {
      first_ = false;
      return;
    }
    char* p = Room(2 + depth_);
    if (!first_) {
      *p++ = ',';
      if (indent_) p = NewLine(p);
    } else {
      p = NewLine(p);
    }
    Commit(p);
    first_ = false;
    opened_ = false;
  }
  char* NewLine(char* p) const {
    *p++ = '\n';
    std::memset(p, ' ', depth_);
    return p + depth_;
  }
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;  // its size is the room reserved so far; the text is its first used_ bytes
  std::size_t used_ = 0;
  bool first_ = true;  // no comma before the next token
  bool indent_ = false;
  bool opened_ = false;  // indenting: a bracket was just opened, its line break waits for the next token
  std::size_t depth_ = 0;
  error::Error error_;
  Sink sink_;
  std::size_t piece_ = 0;
  bool sink_gone_ = false;
};

}  // namespace velk::json
