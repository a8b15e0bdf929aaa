#pragma once

#include <source_location>

#include "platform/http/response_writer.hpp"
#include "platform/json/json.hpp"

namespace velk::repository {

namespace detail {
/// True when documents are sent indented (module::Conf.Debug).
bool IndentDocuments();
/// Raises ErrEncodingJSON with the failure of an unencodable value, located at `where`.
[[noreturn]] void RaiseUnencodable(std::source_location where);
/// A writer that streams into `w` in pieces of bounded size, on this thread's reused buffer.
class DocumentStream {
 public:
  explicit DocumentStream(http::ResponseWriter& w);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  /// Where the document's tokens go.
  json::Writer& Writer() { return writer_; }
  /// Appends the line feed and sends what is left.
  void Finish();

 private:
  json::Writer writer_;
};
}  // namespace detail

/// Answers with `v` as a JSON document (escaping '<', '>', '&'; indented when module::Conf.Debug) and with no
/// header of its own. The text is written as it is encoded, in pieces, so a large document needs little memory; a
/// document that fits one piece goes out in one write. Whatever can make the encoding fail is checked before the
/// first byte: such a value goes through HandleError(ErrEncodingJSON, ...), logged at the caller's line, and
/// nothing is written. A failed write is ignored.
template <typename T>
void JSONResp(http::ResponseWriter& w, const T& v, std::source_location where = std::source_location::current()) {
  if (!json::IsEncodable(v)) detail::RaiseUnencodable(where);
  detail::DocumentStream stream(w);
  json::WriteValue(stream.Writer(), v);
  stream.Finish();
}

}  // namespace velk::repository
