#include "module/repository/json_resp.hpp"

#include <utility>

#include "module/config.hpp"
#include "module/errors/errors.hpp"

namespace velk::repository::detail {

bool IndentDocuments() { return module::Conf.Debug; }

void SendDocument(http::ResponseWriter& w, json::EncodeResult result, std::source_location where) {
  errors::HandleError(errors::ErrEncodingJSON, result.error, where);
  std::string text = std::move(result.text);
  text += '\n';
  // A peer that went away cannot be answered any more; nothing else to do.
  static_cast<void>(w.Write(text));
}

}  // namespace velk::repository::detail
