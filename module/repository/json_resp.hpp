#pragma once

#include <source_location>

#include "platform/http/response_writer.hpp"
#include "platform/json/json.hpp"

namespace velk::repository {

/// Raises ErrEncodingJSON with the failure of a value that cannot be encoded (a time outside the years 0 to 9999),
/// located at `where`; for handlers that check what they stream before its first byte.
[[noreturn]] void RaiseUnencodable(std::source_location where = std::source_location::current());

/// Whether the process-wide module::Conf asks for indented replies: what the one-argument JSONResp follows.
bool ConfiguredIndent();

/// One JSON document written token by token and sent to `w` in pieces of bounded size as it grows, with the text
/// rules of JSONResp; a document that fits one piece goes out in one write. Nothing is checked: the caller makes sure
/// first that everything it writes can be encoded.
class JSONStream {
 public:
  /// Streams into `w`, on this thread's reused buffer; `indent` as the module's configuration says (Config::Debug).
  JSONStream(http::ResponseWriter& w, bool indent);
  /// Gives the buffer back to the thread.
  ~JSONStream();
  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  /// Where the document's tokens go.
  json::Writer& Writer() { return writer_; }
  /// Appends the line feed and sends what is left.
  void Finish();

 private:
  http::ResponseWriter& w_;
  bool last_ = false;  // the next piece is the document's last
  json::Writer writer_;
};

/// Answers with `v` as a JSON document (escaping '<', '>', '&'; indented when `indent`, the module configuration's
/// Debug) and with no header of its own. The text is written as it is encoded, in pieces, so a large document needs
/// little memory; a document that fits one piece goes out in one write. Whatever can make the encoding fail is
/// checked before the first byte: such a value goes through HandleError(ErrEncodingJSON, ...), logged at the
/// caller's line, and nothing is written. A failed write is ignored.
template <typename T>
void JSONResp(http::ResponseWriter& w, const T& v, bool indent,
              std::source_location where = std::source_location::current()) {
  if (!json::IsEncodable(v)) RaiseUnencodable(where);
  JSONStream stream(w, indent);
  json::WriteValue(stream.Writer(), v);
  stream.Finish();
}

/// JSONResp indented as the process-wide module::Conf says; for callers not yet handed the configuration.
template <typename T>
void JSONResp(http::ResponseWriter& w, const T& v, std::source_location where = std::source_location::current()) {
  JSONResp(w, v, ConfiguredIndent(), where);
}

}  // namespace velk::repository
