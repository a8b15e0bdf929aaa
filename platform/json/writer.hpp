#pragma once

#include <cstdint>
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

/// Appends `t` as a quoted RFC 3339 time in its own zone, with the fraction trimmed of trailing zeros. False
/// (and nothing appended) when the year lies outside 0..9999.
bool AppendTime(std::string& out, const time::Time& t);

/// True when `t` can be written as a time string: its year in its own zone lies within 0..9999.
bool IsWritableTime(const time::Time& t);

/// The failure of an encoding that met a time IsWritableTime refuses.
error::Error UnwritableTimeError();

/// Where a streaming Writer hands its text, piece by piece; false when the text can go nowhere any more.
using Sink = std::function<bool(std::string_view)>;

/// A compact JSON token writer that places the commas itself. Keys and values are written in call order;
/// the caller keeps the nesting balanced.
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

  /// Hands what is buffered to the sink (nothing without one).
  void Flush();
  /// Appends text outside any token, as it is: the line feed after a document.
  void Raw(std::string_view text) { out_.append(text); }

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

  /// Marks the encoding as failed; the first failure is kept.
  void Fail(error::Error error);
  /// The first failure, or no error.
  const error::Error& Failure() const { return error_; }
  /// The text written so far.
  const std::string& Text() const { return out_; }
  /// Moves the text out; the writer is left empty.
  std::string TakeText() { return std::move(out_); }

 private:
  void Separate() {
    if (!first_) {
      out_ += ',';
      if (indent_) NewLine();
    } else if (opened_) {
      NewLine();
    }
    first_ = false;
    opened_ = false;
  }
  void NewLine() {
    out_ += '\n';
    out_.append(depth_, ' ');
  }
  void Open(char bracket);
  void Close(char bracket);

  std::string out_;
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
