#pragma once

#include <source_location>

#include "platform/http/response_writer.hpp"
#include "platform/json/json.hpp"

namespace velk::repository {

namespace detail {
/// True when documents are sent indented (module::Conf.Debug).
bool IndentDocuments();
/// A buffer with the capacity this thread's last document left behind, so documents of similar size are written
/// without growing a new string each time.
std::string TakeBuffer();
/// Sends an encoded document: raises ErrEncodingJSON (located at `where`) when the encoding failed,
/// otherwise appends a line feed and writes it in one piece.
void SendDocument(http::ResponseWriter& w, json::EncodeResult result, std::source_location where);
}  // namespace detail

/// Answers with `v` as a JSON document (escaping '<', '>', '&'; indented when module::Conf.Debug), in one
/// write and with no header of its own. An encoding failure goes through HandleError(ErrEncodingJSON, ...),
/// logged at the caller's line; a failed write is ignored.
template <typename T>
void JSONResp(http::ResponseWriter& w, const T& v, std::source_location where = std::source_location::current()) {
  detail::SendDocument(w,
                       detail::IndentDocuments() ? json::EncodeIndented(v, detail::TakeBuffer())
                                                 : json::Encode(v, detail::TakeBuffer()),
                       where);
}

}  // namespace velk::repository
