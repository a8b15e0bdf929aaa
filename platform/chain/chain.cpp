#include "platform/chain/chain.hpp"

#include <cstddef>
#include <utility>

#include "platform/chain/recording_response.hpp"

namespace velk::chain {
namespace {

// The continuation after member `index`; lives on the stack of the member that calls it, so a pass allocates nothing.
struct Continuation {
  const std::vector<http::Middleware>& members;
  std::size_t index;

  void operator()(http::ResponseWriter& w, http::Request& r) const {
    if (index >= members.size()) return;
    Continuation rest{members, index + 1};
    members[index](w, r, http::HandlerRef(rest));
  }
};

}  // namespace

Chain& Chain::Append(http::Middleware middleware) {
  members_.push_back(std::move(middleware));
  return *this;
}

Chain& Chain::AppendHandler(http::Handler handler) {
  members_.push_back([handler = std::move(handler)](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    handler(w, r);
    next(w, r);
  });
  return *this;
}

void Chain::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  RecordingResponse recording(w);
  const Continuation first{members_, 0};
  first(recording, r);
}

}  // namespace velk::chain
