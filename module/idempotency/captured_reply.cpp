/*
 * Forwards a reply to the inner writer while copying its first status and all body bytes, which
 * are kept even when the inner write fails.
 */
#include "module/idempotency/captured_reply.hpp"

namespace velk::idempotency {

void CapturedReply::WriteHeader(int status) {
  inner_.WriteHeader(status);
  if (status_ == 0) status_ = status;
}

bool CapturedReply::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
  return inner_.Write(bytes);
}

bool CapturedReply::WriteLast(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
  return inner_.WriteLast(bytes);
}

}  // namespace velk::idempotency
