#include "platform/chain/recording_response.hpp"

namespace velk::chain {

void RecordingResponse::WriteHeader(int status) {
  // Forward first: a status the writer refuses (it throws) is never recorded.
  inner_.WriteHeader(status);
  status_ = status;
}

bool RecordingResponse::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  return inner_.Write(bytes);
}

bool RecordingResponse::WriteLast(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  return inner_.WriteLast(bytes);
}

bool RecordingResponse::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) WriteHeader(200);
  return inner_.WriteFile(fd, offset, length);
}

}  // namespace velk::chain
