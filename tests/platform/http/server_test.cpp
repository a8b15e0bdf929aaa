/*
 * Checks an HTTP server end to end over real loopback sockets: how it frames replies, which
 * requests it accepts, when it keeps a connection, and how it copes with failing handlers, clients
 * and system calls. The fixture binds a free port, runs Serve on its own thread and, at the end,
 * stops the server, joins the thread and only then reads the result of Serve. Tables of cases feed
 * the parameterised tests, where each case gets a new server with a small handler. Many tests send
 * a second request, which shows whether the connection or the server survived the first.
 */
#include "platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_date.hpp"
#include "platform/log/log.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/http_client.hpp"

namespace velk::http {
namespace {

using ::testing::HasSubstr;
using velk::testing::Fetch;
using velk::testing::Get;
using velk::testing::RawConnection;
using velk::testing::Reply;

/// Points the standard log at a temporary file for the life of the object.
struct CapturedStandardLog : velk::testing::CapturedLog {
  // The server reports through the standard log, so a test that expects a message creates this
  // before the step that causes it.
  CapturedStandardLog() : CapturedLog(velk::log::Standard()) {}
};

/// A server on an ephemeral loopback port, serving on a thread of its own until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  // Listen runs before the thread starts, so Port() is known and clients can connect as soon as
  // Start returns. Serve blocks until Stop, hence the thread. A failed ASSERT leaves only Start,
  // not the calling test.
  void Start(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(handler), options);
    const error::Result<void> listening = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.error().Message();
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  /// Starts a server that notes each request's target and then runs `handler`.
  void StartRecording(std::function<void(ResponseWriter&, Request&)> handler, ServerOptions options = {}) {
    Start(
        [this, handler = std::move(handler)](ResponseWriter& w, Request& r) {
          {
            // Handlers may run at the same time as Seen(), so the list needs the lock. The inner
            // block releases it before `handler` runs, so a slow handler does not hold up the test
            // or other requests here.
            std::lock_guard lock(mutex_);
            seen_.push_back(r.target);
          }
          handler(w, r);
        },
        options);
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Order matters: Stop makes Serve return, the join waits for that, and only then may
  // serve_result_ be read and the server destroyed. A null server_ means that the test started
  // none or has already done these steps itself, as StopClosesIdleConnections does.
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    serving_.join();
    EXPECT_TRUE(serve_result_.ok()) << serve_result_.error().Message();
    server_.reset();
  }

  std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  // An error until Serve returns, so that a missing result cannot pass for success. Written by the
  // serving thread and read only after the join, so it needs no lock.
  error::Result<void> serve_result_ = error::Error("not returned");
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Checks that the Date field parses and lies within 5 s of this machine's clock either way, which
// leaves room for a slow test run.
void ExpectFreshDate(const Reply& reply) {
  auto date = ParseHTTPDate(reply.Header("Date"));
  ASSERT_TRUE(date.has_value()) << reply.raw;
  EXPECT_LE(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 5);
}

// ---- reply framing -------------------------------------------------------------------------------

struct FramingCase {
  std::string name;
  std::string method;
  std::function<void(ResponseWriter&)> act;
  int status;
  std::string content_length;  ///< "-" when the reply must have none
  bool chunked;
  std::string body;
  std::string content_type;  ///< "-" when the reply must have none
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class ReplyFramingTest : public ServerTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ReplyFramingTest, FramesTheReply) {
  const FramingCase& c = GetParam();
  Start([&c](ResponseWriter& w, Request&) { c.act(w); });
  const bool head = c.method == "HEAD";
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(c.method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // A HEAD reply has no body even when it states a length, as with the 77 of
  // HeadKeepsHandlerContentLength, so the reader is told which kind of reply to expect.
  auto reply = connection.ReadReply(head);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
  if (c.content_length == "-")
    EXPECT_EQ(reply->Count("Content-Length"), 0u) << reply->raw;
  else
    EXPECT_EQ(reply->Header("Content-Length"), c.content_length);
  EXPECT_EQ(reply->Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
  if (c.content_type == "-")
    EXPECT_EQ(reply->Count("Content-Type"), 0u) << reply->raw;
  else
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
  ExpectFreshDate(*reply);

  // The connection stays usable: the framing was right.
  ASSERT_TRUE(connection.Send(c.method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto again = connection.ReadReply(head);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, c.status);
}

// One body just fits the reply buffer and the other is a single byte too long; different letters
// keep them from being mistaken for each other.
const std::string kText2048(2048, 'a');
const std::string kText2049(2049, 'b');
constexpr const char* kPlain = "text/plain; charset=utf-8";

// A body of up to 2048 bytes is held back, so its length can be stated: 5 for "hello", 2048 for
// kText2048. At 2049 the headers leave before the length is known, and the reply turns to chunks
// unless the handler set Content-Length itself. HEAD replies state only a length the handler set,
// yet still get a type when something was written. Status 204 and 304 carry neither length nor
// type, and other replies without a body get a length of 0 and no type.
INSTANTIATE_TEST_SUITE_P(
    Server, ReplyFramingTest,
    ::testing::Values(
        FramingCase{"NothingWritten", "GET", [](ResponseWriter&) {}, 200, "0", false, "", "-"},
        FramingCase{"WriteBeforeStatusSends200", "GET", [](ResponseWriter& w) { w.Write("hello"); }, 200, "5", false,
                    "hello", kPlain},
        FramingCase{"StatusOnly", "GET", [](ResponseWriter& w) { w.WriteHeader(404); }, 404, "0", false, "", "-"},
        FramingCase{"Exactly2048Buffered", "GET", [](ResponseWriter& w) { w.Write(kText2048); }, 200, "2048", false,
                    kText2048, kPlain},
        FramingCase{"Body2049Chunked", "GET", [](ResponseWriter& w) { w.Write(kText2049); }, 200, "-", true, kText2049,
                    kPlain},
        FramingCase{"SmallWritesOverflowToChunked", "GET",
                    [](ResponseWriter& w) {
                      // 10,000 bytes in all: 204 writes make 2040 bytes and the 205th goes past
                      // 2048, so the switch to chunks comes between small writes, and no byte may
                      // be lost or repeated there.
                      for (int i = 0; i < 1000; ++i) w.Write("0123456789");
                    },
                    200, "-", true,
                    [] {
                      std::string s;
                      for (int i = 0; i < 1000; ++i) s += "0123456789";
                      return s;
                    }(),
                    kPlain},
        FramingCase{"HandlerContentLengthStreams", "GET",
                    [](ResponseWriter& w) {
                      // 4098 is twice 2049. With the length known in advance the body can be
                      // longer than the buffer and still go out without chunks, as long as the
                      // writes add up to exactly this number.
                      w.Header().set("Content-Length", "4098");
                      w.Write(kText2049);
                      w.Write(kText2049);
                    },
                    200, "4098", false, kText2049 + kText2049, kPlain},
        FramingCase{"HandlerContentTypeKept", "GET",
                    [](ResponseWriter& w) {
                      w.Header().set("Content-Type", "application/x-velk");
                      w.Write("plain words");
                    },
                    200, "11", false, "plain words", "application/x-velk"},
        FramingCase{"HeadSmallBody", "HEAD", [](ResponseWriter& w) { w.Write("hello"); }, 200, "-", false, "", kPlain},
        FramingCase{"HeadLargeBody", "HEAD", [](ResponseWriter& w) { w.Write(kText2049); }, 200, "-", false, "",
                    kPlain},
        FramingCase{"HeadKeepsHandlerContentLength", "HEAD",
                    [](ResponseWriter& w) { w.Header().set("Content-Length", "77"); }, 200, "77", false, "", "-"},
        FramingCase{"NoContentDropsBody", "GET",
                    [](ResponseWriter& w) {
                      // A 204 reply may have no body; the written bytes must vanish, or the client
                      // would take them for the start of the next reply.
                      w.WriteHeader(204);
                      w.Write("dropped");
                    },
                    204, "-", false, "", "-"},
        FramingCase{"NotModifiedHasNoLength", "GET", [](ResponseWriter& w) { w.WriteHeader(304); }, 304, "-", false, "",
                    "-"}),
    velk::testing::CaseName());

// Fields the handler inserted come first, in insertion order rather than sorted, and the server
// appends its own after them: type, length, date. The body is 28 bytes long and gets the HTML type
// without the handler naming one.
TEST_F(ServerTest, HeadersKeepHandlerOrderThenServerFields) {
  Start([](ResponseWriter& w, Request&) {
    w.Header().insert("X-Second", "2");
    w.Header().insert("X-First", "1");
    w.Header().insert("X-Third", "3");
    w.Write("<html><body>hi</body></html>");
  });
  auto reply = Fetch(Port(), Get("/"));
  ASSERT_TRUE(reply.has_value());
  const std::string& raw = reply->raw;
  std::vector<std::size_t> at;
  for (const char* field : {"X-Second: 2", "X-First: 1", "X-Third: 3", "Content-Type: text/html; charset=utf-8",
                            "Content-Length: 28", "Date: "})
    at.push_back(raw.find(field));
  // Presence is checked first: npos is the largest size_t, so a missing last field would otherwise
  // still look sorted.
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << "\n" << raw;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << raw;
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
}

// The 201 sticks; the 500 and the 502 each leave one log line, hence two newlines. The one-byte
// body is buffered until the handler ends, so both lines are written before the reply reaches the
// client, and the log can be read at once.
TEST_F(ServerTest, OnlyTheFirstStatusCountsAndTheRestIsLogged) {
  CapturedStandardLog log;
  Start([](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.WriteHeader(500);
    w.Write("x");
    w.WriteHeader(502);
  });
  auto reply = Fetch(Port(), Get("/"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 201);
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("http: superfluous response.WriteHeader call"));
}

// The refused values lie on both sides of the three-digit range: 99, 1000 and -1 throw and leave
// the writer as it was, so SentStatus() is still 0 and a valid status can follow. 999 is accepted
// but has no known reason phrase, so the status line says "Unknown Status".
TEST_F(ServerTest, StatusOutsideRangeIsRefused) {
  std::vector<std::string> refused;
  Start([&refused](ResponseWriter& w, Request&) {
    for (int status : {99, 1000, -1}) {
      try {
        w.WriteHeader(status);
      } catch (const std::invalid_argument& e) {
        refused.push_back(e.what());
      }
    }
    EXPECT_EQ(w.SentStatus(), 0);
    w.WriteHeader(999);
    EXPECT_EQ(w.SentStatus(), 999);
  });
  auto reply = Fetch(Port(), Get("/"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 999);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_THAT(refused[0], HasSubstr("99"));
  EXPECT_EQ(reply->raw.rfind("HTTP/1.1 999 Unknown Status\r\n", 0), 0u) << reply->raw;
}

// ---- requests --------------------------------------------------------------------------------------

TEST_F(ServerTest, FillsTheRequest) {
  Request got;
  Start([&got](ResponseWriter&, Request& r) { got = r; });
  // The method keeps its case and the target its exact bytes. Only the path is decoded: %2F
  // becomes a slash and %20 a space, so "/a%2Fb%20c" reads "/a/b c", and an encoded slash can no
  // longer be told from a real one. The query after "?" stays encoded, so "%41" does not turn into
  // "A".
  auto reply = Fetch(Port(), "get /a%2Fb%20c/d|e?x=%41&y HTTP/1.1\r\nHost: example.test\r\nX-Thing: 1\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(got.method, "get");
  EXPECT_EQ(got.target, "/a%2Fb%20c/d|e?x=%41&y");
  EXPECT_EQ(got.path, "/a/b c/d|e");
  EXPECT_EQ(got.raw_query, "x=%41&y");
  EXPECT_EQ(got.version, 11u);
  EXPECT_EQ(got.Host(), "example.test");
  EXPECT_EQ(got.Header("x-thing"), "1");
  EXPECT_THAT(got.remote_address, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_FALSE(got.body_too_large);
}

// Four requests go out in one send, so the bytes of the next one may already be there while one is
// being read. The server has to end each body exactly: 3 bytes by Content-Length, then chunks of 2
// and 1 that join to "def". One byte off would garble the request behind it.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.path + ":" + r.body); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(Get("/one") +
                              "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                              "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n" +
                              Get("/four")));
  for (const char* body : {"/one:", "/two:abc", "/three:def", "/four:"}) {
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value()) << body;
    EXPECT_EQ(reply->body, body);
  }
}

// The body of /first is itself a complete request. The handler ignores it, and the server must
// still step over exactly Content-Length bytes; otherwise "/hidden" would be run as a request of
// its own.
TEST_F(ServerTest, UnreadBodyIsSkippedAndNeverParsedAsARequest) {
  StartRecording([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  const std::string hidden = Get("/hidden");
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(hidden.size()) +
                              "\r\n\r\n" + hidden + Get("/second")));
  for (const char* path : {"/first", "/second"}) {
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, path);
  }
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/first", "/second"}));
}

// The client holds back its 4 bytes until it has the interim reply, so a server that waited for
// the body first would leave both sides waiting.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = connection.ReadReply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.Send("data"));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "data");
}

struct LargeBodyCase {
  std::string name;
  std::string request;
};

void PrintTo(const LargeBodyCase& c, std::ostream* out) { *out << c.name; }

class LargeBodyTest : public ServerTest, public ::testing::WithParamInterface<LargeBodyCase> {};

// An oversized body does not stop the handler: it runs with body_too_large set and an empty body,
// and decides the reply itself. The connection then closes, as unread body bytes may still be on
// the way and must not be taken for a request.
TEST_P(LargeBodyTest, IsNotKeptAndClosesAfterTheReply) {
  ServerOptions options;
  // 16 is the largest size kept: the 17-byte case goes over it, and the 16-byte request at the end
  // does not.
  options.max_body_bytes = 16;
  Start([](ResponseWriter& w, Request& r) { w.Write(r.body_too_large ? "too large:" + r.body : "kept:" + r.body); },
        options);
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(GetParam().request));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "too large:");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(connection.PeerClosed());
  auto small = Fetch(Port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "kept:0123456789abcdef");
}

// With a stated length the header alone decides: 17 is over 16, and 9223372036854775807, the
// largest signed 64-bit number, is a valid length that is too large, not a malformed one. Chunks
// state no total, so there the sum has to grow past the limit first: 10, then 20.
INSTANTIATE_TEST_SUITE_P(
    Server, LargeBodyTest,
    ::testing::Values(LargeBodyCase{"ContentLength",
                                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n0123456789abcdefg"},
                      // Answered at once: the body is neither waited for nor read.
                      LargeBodyCase{"LargestContentLengthWithoutItsBody",
                                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n"},
                      LargeBodyCase{"Chunked",
                                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"}),
    velk::testing::CaseName());

// ---- persistence -----------------------------------------------------------------------------------

struct PersistenceCase {
  std::string name;
  std::string request;
  std::string connection_header;
  bool stays_open;
};

void PrintTo(const PersistenceCase& c, std::ostream* out) { *out << c.name; }

class PersistenceTest : public ServerTest, public ::testing::WithParamInterface<PersistenceCase> {};

// The header is only a promise, so the behaviour is checked as well: a kept connection must answer
// the same request again, and a closed one must reach its end.
TEST_P(PersistenceTest, KeepsOrClosesTheConnection) {
  const PersistenceCase& c = GetParam();
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(c.request));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Header("Connection"), c.connection_header);
  EXPECT_EQ(reply->Header("Content-Length"), "2");
  if (c.stays_open) {
    ASSERT_TRUE(connection.Send(c.request));
    EXPECT_TRUE(connection.ReadReply().has_value());
  } else {
    EXPECT_TRUE(connection.PeerClosed());
  }
}

// HTTP/1.1 stays open by default and says nothing about it; HTTP/1.0 closes by default and has to
// be asked with keep-alive, which the reply then confirms. The HTTP/1.0 requests also show that a
// missing Host is no error in that version.
INSTANTIATE_TEST_SUITE_P(
    Server, PersistenceTest,
    ::testing::Values(
        PersistenceCase{"Http11StaysOpen", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
        PersistenceCase{"Http11AskedToClose", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
        PersistenceCase{"Http10Closes", "GET / HTTP/1.0\r\n\r\n", "close", false},
        PersistenceCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true}),
    velk::testing::CaseName());

// The client asks for keep-alive but cannot get it: 2049 bytes do not fit the buffer, so no length
// is known, and HTTP/1.0 has no chunks. Closing the connection is then the only way to mark the
// end of the body.
TEST_F(ServerTest, Http10LongBodyEndsWithTheConnection) {
  Start([](ResponseWriter& w, Request&) { w.Write(kText2049); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const std::string raw = connection.ReadAll();
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("chunked")));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n" + kText2049));
}

// ---- malformed requests ------------------------------------------------------------------------------

struct MalformedCase {
  std::string name;
  std::string request;
  int status;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedRequestTest : public ServerTest, public ::testing::WithParamInterface<MalformedCase> {};

// The server writes the refusal itself: the handler must not run, so Seen() stays empty, and
// neither may a request hidden behind the malformed one. The connection has to close because the
// place where the next request starts is no longer certain.
TEST_P(MalformedRequestTest, IsRefusedAndTheConnectionClosed) {
  StartRecording([](ResponseWriter& w, Request&) { w.Write("answered"); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(GetParam().request));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, GetParam().status);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(reply->Header("Content-Type"), kPlain);
  EXPECT_THAT(reply->body, ::testing::StartsWith(std::to_string(GetParam().status) + " "));
  EXPECT_TRUE(connection.PeerClosed());
  EXPECT_TRUE(Seen().empty());

  auto next = Fetch(Port(), Get("/next"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "answered");
}

// A complete request placed behind a malformed one. If the server went on reading after the
// refusal, this would reach the handler and show up in Seen().
const std::string kSmuggled = Get("/smuggled");

/// `count` short header field lines.
std::string ManyFields(int count) {
  // The number in each name keeps the fields distinct, so their count is tested and not the
  // handling of repeats. Even 201 of these lines, at 11 bytes or less, stay far below the size
  // limits.
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
  return fields;
}

// 400 is for broken syntax, oversized chunk lines and framing that could be read in two ways, such
// as a length together with chunks; 501 is for a transfer coding other than plain chunked, 505 for
// versions 2.0 and 3.0, 414 for a long target, and 431 for headers or trailers that are too large
// or too many. AcceptedRequestTest holds the other side of several limits: a chunk line of "1;"
// and 4095 letters has 4097 bytes and fails, while one with 4094 letters has 4096 and passes.
INSTANTIATE_TEST_SUITE_P(Server, MalformedRequestTest,
                         ::testing::
                             Values(MalformedCase{"BadRequestLine", "GARBAGE\r\n\r\n", 400},
                                    MalformedCase{"BadHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
                                                  400},
                                    MalformedCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
                                    MalformedCase{"DuplicateHost", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
                                    MalformedCase{"ContentLengthWithChunked",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                  "5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                  "0\r\n\r\n" +
                                                      kSmuggled,
                                                  400},
                                    MalformedCase{"ChunkedWithContentLength",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                                  "chunked\r\nContent-Length: 5\r\n\r\n"
                                                  "0\r\n\r\n" +
                                                      kSmuggled,
                                                  400},
                                    MalformedCase{"GzipWithContentLength",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                                  "gzip\r\nContent-Length: 3\r\n\r\nabc",
                                                  400},
                                    MalformedCase{"ContentLengthNotDigits",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1e2\r\n\r\n", 400},
                                    MalformedCase{"ContentLengthSigned",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400},
                                    MalformedCase{"ContentLengthList",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
                                    MalformedCase{"ContentLengthsDisagree",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: "
                                                  "30\r\n\r\nabc" +
                                                      kSmuggled,
                                                  400},
                                    MalformedCase{
                                        "BadChunkSize",
                                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" +
                                            kSmuggled,
                                        400},
                                    MalformedCase{"GzipCoding",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
                                    MalformedCase{"GzipThenChunked",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, "
                                                  "chunked\r\n\r\n0\r\n\r\n",
                                                  501},
                                    MalformedCase{"Http20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
                                    MalformedCase{"Http09", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"VersionGarbage", "GET / HTTP/one\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"AbsoluteFormTarget", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                                  400},
                                    MalformedCase{"AsteriskTarget", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"BadPercentEncoding", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{
                                        "HeaderOverOneMebibyte",
                                        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
                                        431},
                                    // Request lines: only a well-formed one with a version of 2 or higher is 505.
                                    MalformedCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
                                    MalformedCase{"BareLineFeedInAField", "GET / HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n",
                                                  400},
                                    MalformedCase{"BareCarriageReturn", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400},
                                    MalformedCase{"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"TwoVersions", "GET /a HTTP/1.1 x HTTP/1.0\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"TwoSpacesAfterMethod", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"LongMinorVersion", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
                                    MalformedCase{"Http30", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505},
                                    MalformedCase{"TargetOver64KiB", Get("/" + std::string(70000, 'a')), 414},
                                    MalformedCase{"TargetOver64KiBWithoutItsEnd", "GET /" + std::string(70000, 'a'),
                                                  414},
                                    // Header fields that Beast's field store cannot hold.
                                    MalformedCase{"FieldOver64KiB",
                                                  Get("/", "X-Long: " + std::string(65536, 'a') + "\r\n"), 431},
                                    MalformedCase{"FieldNameOver64KiB", Get("/", std::string(70000, 'N') + ": 1\r\n"),
                                                  431},
                                    MalformedCase{"FieldOver64KiBWithoutItsEnd",
                                                  "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'a'),
                                                  431},
                                    // obs-fold would hide a field from a front end that does not unfold.
                                    MalformedCase{"ObsFold", Get("/", "X-A: 1\r\n  continued\r\n"), 400},
                                    MalformedCase{
                                        "ObsFoldHidingContentLength",
                                        "POST / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tContent-Length: 21\r\n\r\n" +
                                            kSmuggled,
                                        400},
                                    MalformedCase{"BlankBeforeFirstField", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
                                    // Host values that are no authority without user information.
                                    MalformedCase{"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
                                    MalformedCase{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
                                    MalformedCase{"HostWithUserInfo", "GET / HTTP/1.1\r\nHost: u@host\r\n\r\n", 400},
                                    MalformedCase{"HostUnclosedLiteral", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
                                    MalformedCase{"HostPortNotNumeric", "GET / HTTP/1.1\r\nHost: host:abc\r\n\r\n",
                                                  400},
                                    MalformedCase{"HostList", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
                                    // Chunk-size lines and trailers: bounded, whatever the client sends.
                                    MalformedCase{"ChunkLineOver4KiB",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                                      std::string(4095, 'e') + "\r\nx\r\n0\r\n\r\n",
                                                  400},
                                    MalformedCase{
                                        "ChunkLineOver4KiBWithoutItsEnd",
                                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                            std::string(20000, 'e'),
                                        400},
                                    MalformedCase{
                                        "SecondChunkLineOver4KiB",
                                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n1;" +
                                            std::string(20000, 'e'),
                                        400},
                                    MalformedCase{"LastChunkLineOver4KiB",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0;" +
                                                      std::string(5000, 'e') + "\r\n\r\n",
                                                  400},
                                    MalformedCase{"TrailersOverOneMebibyte",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                                  "chunked\r\n\r\n1\r\nx\r\n0\r\n" +
                                                      std::string(20, 'X') + ": " + std::string(60000, 'a') + "\r\n" +
                                                      [] {
                                                        std::string many;
                                                        // Each line has 1007 bytes with its line end, so the
                                                        // loop stops after 1042 lines at 1,049,294 bytes,
                                                        // just over the 1,048,576 of one mebibyte. No line
                                                        // comes near 64 KiB, so the limit on a single field
                                                        // plays no part.
                                                        while (many.size() <= (1u << 20))
                                                          many += "X-T: " + std::string(1000, 'a') + "\r\n";
                                                        return many;
                                                      }() +
                                                      "\r\n",
                                                  431},
                                    MalformedCase{
                                        "TrailerFieldOver64KiB",
                                        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                                            std::string(70000, 'a') + "\r\n\r\n",
                                        431},
                                    // Each field costs a node in the field store, however short it is.
                                    MalformedCase{"Over200Fields", Get("/", ManyFields(200)), 431},
                                    MalformedCase{"HundredThousandTinyFields",
                                                  "GET / HTTP/1.1\r\n" +
                                                      [] {
                                                        std::string fields;
                                                        // 100,000 lines of 5 bytes make 500,000 bytes, well
                                                        // under one mebibyte, so the number of fields has to
                                                        // cause the refusal and not their size. There is no
                                                        // Host either, but the expected 431 means that the
                                                        // count is judged before its absence would give 400.
                                                        for (int i = 0; i < 100000; ++i) fields += "a:b\r\n";
                                                        return fields;
                                                      }() +
                                                      "\r\n",
                                                  431},
                                    MalformedCase{"Over200TrailerFields",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                                  "chunked\r\n\r\n1\r\nx\r\n0\r\n" +
                                                      ManyFields(201) + "\r\n",
                                                  431},
                                    // Lengths that no 63-bit file offset holds.
                                    MalformedCase{"ContentLength2To63",
                                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                  "9223372036854775808\r\n\r\n",
                                                  400},
                                    MalformedCase{"ContentLengthLargestUnsigned",
                                                  "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                  "18446744073709551615\r\n\r\n",
                                                  400},
                                    MalformedCase{"ContentLengthBeyond64Bits",
                                                  "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                  "18446744073709551616\r\n\r\n",
                                                  400}),
                         velk::testing::CaseName());

struct AcceptedCase {
  std::string name;
  std::string request;
  std::string body;  ///< what the handler saw: "<version> <body>"
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class AcceptedRequestTest : public ServerTest, public ::testing::WithParamInterface<AcceptedCase> {};

// The second request matters as much as the first reply: it is read correctly only if the server
// consumed the first one to its last byte, chunk lines and trailers included. Its answer is "11 ",
// for version 11 and an empty body.
TEST_P(AcceptedRequestTest, IsServedAndTheConnectionKept) {
  Start([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.version) + " " + r.body); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(GetParam().request));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->raw.substr(0, 200);
  EXPECT_THAT(reply->raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(reply->body, GetParam().body);
  ASSERT_TRUE(connection.Send(Get("/next")));
  auto next = connection.ReadReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "11 ");
}

// The head of a chunked request without its body; a user must append the chunks, the closing 0
// chunk and the final empty line, or the server goes on waiting.
const std::string kChunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Several of these sit at the edge of what passes. 199 fields from ManyFields and the Host that
// HTTP/1.1 requires make 200, while one more is refused in the list above; trailers have no Host,
// so there 200 pass and 201 do not. The long field line is the 8 bytes of "X-Long: " and 65,525
// letters, 65,533 in all. Versions 1.2 and 1.9 reach the handler as 11. A Host may be empty, have
// an empty port or hold a bracketed IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Server, AcceptedRequestTest,
    ::testing::Values(
        AcceptedCase{"Http12IsServedAsHttp11", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "11 "},
        AcceptedCase{"Http19IsServedAsHttp11", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", "11 "},
        AcceptedCase{"EmptyLinesBeforeTheRequestLine", "\r\n\r\n" + Get("/"), "11 "},
        AcceptedCase{"TargetJustUnder64KiB", Get("/" + std::string(65535, 'a')), "11 "},
        AcceptedCase{"FieldLineAtTheLimit", Get("/", "X-Long: " + std::string(65533 - 8, 'a') + "\r\n"), "11 "},
        AcceptedCase{"HostNameWithPort", "GET / HTTP/1.1\r\nHost: example.test:3000\r\n\r\n", "11 "},
        AcceptedCase{"HostIPv4", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "11 "},
        AcceptedCase{"HostIPv6WithPort", "GET / HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", "11 "},
        AcceptedCase{"HostEmpty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "11 "},
        AcceptedCase{"HostEmptyPort", "GET / HTTP/1.1\r\nHost: x:\r\n\r\n", "11 "},
        AcceptedCase{"ChunkLineAtTheLimit", kChunked + "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", "11 x"},
        AcceptedCase{"ChunkLinesAcrossManyReads",
                     kChunked +
                         [] {
                           std::string chunks;
                           // A size line has 4002 bytes, under the 4 KiB limit, but 300 chunks of
                           // 4016 bytes come to 1,204,800. The limit must therefore hold for one
                           // line at a time and start afresh with each chunk. Size "a" is
                           // hexadecimal for 10, so the body is 3000 letters.
                           for (int i = 0; i < 300; ++i)
                             chunks += "a;" + std::string(4000, 'e') + "\r\n" + std::string(10, 'z') + "\r\n";
                           return chunks;
                         }() +
                         "0\r\n\r\n",
                     "11 " + std::string(3000, 'z')},
        AcceptedCase{"TrailersUnderTheLimit",
                     kChunked + "1\r\nx\r\n0\r\nX-T: " + std::string(60000, 'a') + "\r\nX-U: 1\r\n\r\n", "11 x"},
        AcceptedCase{"TwoHundredFields", Get("/", ManyFields(199)), "11 "},
        AcceptedCase{"TwoHundredTrailerFields", kChunked + "1\r\nx\r\n0\r\n" + ManyFields(200) + "\r\n", "11 x"}),
    velk::testing::CaseName());

// The handler reports how many Origin and Authorization fields it sees, then the Host and the
// body. "00 x ab" means that neither trailer got in and that the Host from the head was kept;
// merged trailers would let fields sent after the body change what the handler believes about the
// request.
TEST_F(ServerTest, TrailerFieldsNeverJoinTheRequestHeaders) {
  Start([](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.headers.count("Origin")) + std::to_string(r.headers.count("Authorization")) + " " +
            std::string(r.Host()) + " " + r.body);
  });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(kChunked + "2\r\nab\r\n0\r\nOrigin: http://evil.test\r\n"
                                         "Authorization: Bearer stolen\r\nHost: other\r\n\r\n"));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "00 x ab");
}

// Content-Length is 3, so the line end after "abc" belongs to neither request. It is skipped, like
// the empty lines before a first request line, and not answered with 400.
TEST_F(ServerTest, EmptyLineAfterABodyIsIgnored) {
  StartRecording([](ResponseWriter& w, Request& r) { w.Write(r.path + ":" + r.body); });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send("POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n" + Get("/two")));
  for (const char* body : {"/one:abc", "/two:"}) {
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value()) << body;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/one", "/two"}));
}

// ---- failures ------------------------------------------------------------------------------------------

TEST_F(ServerTest, ExceptionFromHandlerClosesTheConnectionOnly) {
  CapturedStandardLog log;
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler broke");
    w.Write("fine");
  });
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(Get("/throw")));
  // Nothing at all arrives, not even an error status, because the handler threw before it wrote
  // anything; the log tells what happened.
  EXPECT_EQ(connection.ReadAll(), "");
  EXPECT_THAT(log.Text(), HasSubstr("handler broke"));
  auto next = Fetch(Port(), Get("/"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "fine");
}

class VanishingPeerTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

// The client leaves without reading while the handler is still writing. The writer has to report
// this by returning false, for memory and file writes alike, and the attempt must not end the
// process, as SIGPIPE would by default.
TEST_P(VanishingPeerTest, WriteFailsAndTheServerGoesOn) {
  const bool use_file = GetParam();
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string block(64 * 1024, 'z');
  ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
  // The handler reads through the descriptor, which does not see bytes still in the stdio buffer.
  std::fflush(file);

  std::atomic<int> outcome{0};  // 1: a write failed, 2: every write succeeded
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path != "/stream") return;
    for (int i = 0; i < 16 * 1024; ++i) {  // at most 1 GiB, far more than the socket buffers hold
      const bool ok = use_file ? w.WriteFile(::fileno(file), 0, block.size()) : w.Write(block);
      if (!ok) {
        outcome = 1;
        return;
      }
    }
    outcome = 2;
  });
  {
    // The block ends the connection's life right after the request is sent, so the client goes
    // away with the reply unread.
    RawConnection connection(Port());
    ASSERT_TRUE(connection.Send(Get("/stream")));
  }
  // Until `outcome` is set the handler still uses `file` and `block` through references; this
  // waits about 5 s for it.
  for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(outcome.load(), 1);
  auto next = Fetch(Port(), Get("/"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Server, VanishingPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("WriteFile") : std::string("Write");
                         });

// ---- files --------------------------------------------------------------------------------------------

struct FileCase {
  std::string name;
  std::size_t size;
  std::uint64_t offset;
  bool handler_length;
  bool chunked;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class WriteFileTest : public ServerTest, public ::testing::WithParamInterface<FileCase> {};

// Writes from memory before and after the file part, so the file's bytes must join the same body
// in order, whether they fit the buffer, go out as chunks or follow a stated length.
TEST_P(WriteFileTest, SendsTheFileRange) {
  const FileCase& c = GetParam();
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string content;
  // The file ends exactly at offset + size, and its letters repeat every 26 bytes, so a range that
  // starts in the wrong place shows: with offset 7 the first byte must be 'h'.
  for (std::size_t i = 0; i < c.offset + c.size; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fflush(file);
  Start([&](ResponseWriter& w, Request&) {
    w.Write("<");
    // Still in time although "<" was written: one byte stays in the buffer and the headers have
    // not left. The 2 stands for the two brackets, so 307,200 file bytes give 307,202.
    if (c.handler_length) w.Header().set("Content-Length", std::to_string(c.size + 2));
    EXPECT_TRUE(w.WriteFile(::fileno(file), c.offset, c.size));
    w.Write(">");
  });
  auto reply = Fetch(Port(), Get("/"));
  std::fclose(file);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "<" + content.substr(c.offset) + ">");
  EXPECT_EQ(reply->Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
  EXPECT_EQ(reply->Header("Content-Type"), kPlain);
  if (!c.chunked) {
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(c.size + 2));
  }
}

// FillsTheBuffer has 2046 file bytes and 2 brackets, exactly the 2048 that are still buffered and
// given a length. Large comes to 307,202 bytes and is chunked; the same size with a stated length
// is not.
INSTANTIATE_TEST_SUITE_P(Server, WriteFileTest,
                         ::testing::Values(FileCase{"Small", 100, 0, false, false},
                                           FileCase{"FillsTheBuffer", 2046, 7, false, false},
                                           FileCase{"Large", 300 * 1024, 5, false, true},
                                           FileCase{"LargeWithLength", 300 * 1024, 0, true, false}),
                         velk::testing::CaseName());

// ---- accepting and stopping -------------------------------------------------------------------------------

TEST_F(ServerTest, StopClosesIdleConnections) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(Port()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
    ASSERT_TRUE(idle.back()->ReadReply().has_value());
  }
  // Serve has to return and the three connections have to close although their clients are idle
  // and never hang up. The join comes before serve_result_ is read.
  server_->Stop();
  serving_.join();
  EXPECT_TRUE(serve_result_.ok()) << serve_result_.error().Message();
  for (auto& connection : idle) EXPECT_TRUE(connection->PeerClosed());
  // Tells TearDown that all is done; a second join on the same thread would throw.
  server_.reset();
}

TEST_F(ServerTest, ListenReportsFailures) {
  Start([](ResponseWriter&, Request&) {});
  Server other([](ResponseWriter&, Request&) {});
  // The port is held by the fixture's server in the same process, so the system refuses the second
  // bind, and its message has to come through.
  EXPECT_THAT(std::string(other.Listen("127.0.0.1:" + std::to_string(Port())).error().Message()),
              HasSubstr("Address already in use"));
  // The address must have a colon and a numeric port. After all three failures Port() is still 0,
  // so no failed attempt leaves a port behind.
  EXPECT_FALSE(other.Listen("127.0.0.1").ok());
  EXPECT_FALSE(other.Listen("127.0.0.1:notaport").ok());
  EXPECT_EQ(other.Port(), 0);
}

TEST_F(ServerTest, ListensOnEveryInterfaceWithoutAHost) {
  Server any([](ResponseWriter& w, Request&) { w.Write("any"); });
  // No host before the colon means every interface, and port 0 lets the system choose a free one,
  // which Port() then reports.
  const error::Result<void> listening = any.Listen(":0");
  ASSERT_TRUE(listening.ok()) << listening.error().Message();
  error::Result<void> result = error::Error("not returned");
  std::thread serving([&] { result = any.Serve(); });
  auto reply = Fetch(any.Port(), Get("/"));
  any.Stop();
  // Joined before the next ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  serving.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "any");
  EXPECT_TRUE(result.ok()) << result.error().Message();
}

// Makes accept fail by using up the descriptors of this process, which client and server share.
// The server must keep its listener, log the failures, try again after 5 ms and then 10 ms, and
// serve the waiting client once descriptors are free again.
TEST_F(ServerTest, TemporaryAcceptFailureIsRetriedWithGrowingPauses) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // Made while descriptors are still to be had, since its temporary file needs one.
  CapturedStandardLog log;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first; then every descriptor is used up, so the server's accept of it fails.
  RawConnection connection(Port(), RawConnection::Deferred{});
  std::vector<int> fillers;
  rlimit low = saved;
  // dup returns the lowest free number, and the new limit lies 64 above it: if that is 20, the
  // limit is 84. This keeps the loop below short even where the normal limit is huge. The next
  // line recovers the number from the limit to close it.
  low.rlim_cur = static_cast<rlim_t>(::dup(0) + 64);
  ::close(static_cast<int>(low.rlim_cur - 64));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  // Can succeed though the server cannot accept: the system completes the connection and queues it
  // on the listener, and the client's socket already exists.
  const bool connected = connection.Connect();
  // Keep accept failing until the second, longer pause has been logged; a busy machine may take a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.Text().find("; retrying in 10ms\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Freed before any further ASSERT, so that a failure cannot leave later tests without
  // descriptors or with the lowered limit.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);

  ASSERT_TRUE(connection.Send(Get("/")));
  auto reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("http: Accept error: accept: Too many open files; retrying in 5ms\n"));
  EXPECT_THAT(text, HasSubstr("; retrying in 10ms\n"));
}

}  // namespace
}  // namespace velk::http
