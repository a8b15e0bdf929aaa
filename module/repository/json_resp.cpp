#include "module/repository/json_resp.hpp"

#include <string>
#include <utility>

#include "module/config.hpp"
#include "module/errors/errors.hpp"

namespace velk::repository {

namespace {

// Pieces of this size go to the reply writer; a document that fits one is written whole, as one write.
constexpr std::size_t kPieceSize = 64 << 10;
// Larger buffers are not kept: a text that grew past a piece must not pin its memory to a connection thread.
constexpr std::size_t kKeptCapacity = 4 * kPieceSize;

std::string& ThreadBuffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

void RaiseUnencodable(std::source_location where) {
  errors::HandleError(errors::ErrEncodingJSON, json::UnwritableTimeError(), where);
  throw errors::NewMetaError(errors::ErrEncodingJSON, json::UnwritableTimeError());  // not reached: HandleError raised
}

bool ConfiguredIndent() { return module::Conf.Debug; }

JSONStream::JSONStream(http::ResponseWriter& w, bool indent)
    : w_(w),
      writer_(
          indent, std::move(ThreadBuffer()),
          // A peer that went away cannot be answered any more; the rest is dropped.
          [this](std::string_view piece) { return last_ ? w_.WriteLast(piece) : w_.Write(piece); }, kPieceSize) {}

JSONStream::~JSONStream() {
  std::string buffer = writer_.TakeText();
  if (buffer.capacity() <= kKeptCapacity) ThreadBuffer() = std::move(buffer);
}

void JSONStream::Finish() {
  writer_.Raw("\n");
  last_ = true;
  writer_.Flush();
}

}  // namespace velk::repository
