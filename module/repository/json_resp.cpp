#include "module/repository/json_resp.hpp"

#include <utility>

#include "module/config.hpp"
#include "module/errors/errors.hpp"

namespace velk::repository::detail {

bool IndentDocuments() { return module::Conf.Debug; }

namespace {

// Larger buffers are not kept: one huge listing must not pin its memory to a connection thread.
constexpr std::size_t kKeptCapacity = 1 << 20;

std::string& ThreadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

std::string TakeBuffer() { return std::move(ThreadBuffer()); }

void SendDocument(http::ResponseWriter& w, json::EncodeResult result, std::source_location where) {
  errors::HandleError(errors::ErrEncodingJSON, result.error, where);
  std::string text = std::move(result.text);
  text += '\n';
  // A peer that went away cannot be answered any more; nothing else to do.
  static_cast<void>(w.Write(text));
  if (text.capacity() <= kKeptCapacity) ThreadBuffer() = std::move(text);
}

}  // namespace velk::repository::detail
