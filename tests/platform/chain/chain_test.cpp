/*
 * Checks how a Chain takes one request through its members. A member receives next and decides
 * whether the rest runs; what it does after next happens in reverse order. Around and Plain write
 * to trace_, so the expected string shows the nesting directly. Other tests look at the
 * RecordingResponse that members write through and at exceptions.
 */
#include "platform/chain/chain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/chain/recording_response.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::chain {
namespace {

class ChainTest : public ::testing::Test {
 protected:
  /// A member that notes its name before and after calling next.
  http::Middleware Around(std::string name) {
    return [this, name](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
      trace_ += name + ">";
      next(w, r);
      trace_ += "<" + name;
    };
  }
  /// A plain handler that notes its name.
  http::Handler Plain(std::string name) {
    return [this, name](http::ResponseWriter&, http::Request&) { trace_ += name; };
  }

  std::string trace_;
  testing::ResponseRecorder w_;
  http::Request r_;
};

TEST_F(ChainTest, MembersRunInOrderAroundNext) {
  Chain chain({Around("a"), Around("b")});
  chain.AppendHandler(Plain("h")).Append(Around("c"));
  chain.ServeHTTP(w_, r_);
  // The plain handler gets no next, yet the chain goes on behind it: c runs after h and still
  // inside b.
  EXPECT_EQ(trace_, "a>b>hc><c<b<a");
}

TEST_F(ChainTest, MemberThatDoesNotCallNextEndsThePass) {
  Chain chain;
  chain.Append(Around("a"))
      .Append([this](http::ResponseWriter& w, http::Request&, http::HandlerRef) {
        trace_ += "stop";
        w.WriteHeader(403);
      })
      .AppendHandler(Plain("h"));
  chain.ServeHTTP(w_, r_);
  // The tail of a still runs, since the stopping member returns normally; h is not reached.
  EXPECT_EQ(trace_, "a>stop<a");
  EXPECT_EQ(w_.status, 403);
}

TEST_F(ChainTest, EmptyChainWritesNothing) {
  Chain().ServeHTTP(w_, r_);
  EXPECT_EQ(w_.status, 0);
  EXPECT_EQ(w_.status_writes, 0);
}

TEST_F(ChainTest, MembersWriteThroughAFreshRecordingResponse) {
  const http::ResponseWriter* seen = nullptr;
  int status_after = -1;
  Chain chain;
  chain.Append([&](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    seen = &w;
    next(w, r);
    // The cast to a reference throws std::bad_cast if the chain passes another kind of writer. The
    // 200 comes from the body write alone.
    status_after = dynamic_cast<RecordingResponse&>(w).Status();
  });
  chain.AppendHandler([](http::ResponseWriter& w, http::Request&) { w.Write("hi"); });
  chain.ServeHTTP(w_, r_);
  // Only the address is compared; the pointer is not followed once the pass is over.
  EXPECT_NE(seen, &w_);
  EXPECT_EQ(status_after, 200);
  EXPECT_EQ(w_.body, "hi");
  EXPECT_EQ(w_.status, 200);
}

TEST_F(ChainTest, NestedChainsBothSeeTheLatestStatus) {
  int outer_status = 0;
  int inner_status = 0;
  // The returned member keeps a reference to the int, which must outlive the chain that holds it.
  auto status_probe = [](int& into) {
    return [&into](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
      next(w, r);
      into = dynamic_cast<RecordingResponse&>(w).Status();
    };
  };
  Chain inner({status_probe(inner_status)});
  inner.AppendHandler([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    w.WriteHeader(409);
  });
  Chain outer({status_probe(outer_status)});
  outer.AppendHandler([&inner](http::ResponseWriter& w, http::Request& r) { inner.ServeHTTP(w, r); });
  outer.ServeHTTP(w_, r_);
  // Both recorders take the later 409, while the writer at the end keeps the first status, 404.
  EXPECT_EQ(inner_status, 409);
  EXPECT_EQ(outer_status, 409);
  EXPECT_EQ(w_.status, 404);
}

TEST_F(ChainTest, ExceptionsPassOutUnchanged) {
  Chain chain({Around("a")});
  chain.AppendHandler([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  EXPECT_THROW(chain.ServeHTTP(w_, r_), std::runtime_error);
  // Unwinding skips the code behind next, so "<a" is missing.
  EXPECT_EQ(trace_, "a>");
}

}  // namespace
}  // namespace velk::chain
