/*
 * Checks the exact bytes that SocketResponseWriter puts on a socket, and whether it then asks for
 * the connection to be closed. Each test gives the writer one end of a socket pair, plays the part
 * of a handler, calls Finish and reads the other end. One table compares the wire with literal
 * text; a second sends the same reply through Write and through WriteLast and compares the two;
 * the last tests cover a file sent in chunks and a peer that has gone. Writer and reader share one
 * thread, so a reply must fit in the socket's buffer: nothing is read while the writer is sending.
 */
#include "platform/http/socket_response_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

/// A connected socket pair: the writer sends on one end, the test reads the other.
class WirePair {
 public:
  // Only the reading end is made non-blocking, so that Read can stop once the socket is drained;
  // the writer's end stays blocking.
  WirePair() {
    // GoogleTest's ASSERT macros cannot be used in a constructor, and without the pair no case can
    // run.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  }
  ~WirePair() {
    ::close(fds_[0]);
    // CloseReader may have closed this end already. Closing the same number twice could hit a
    // descriptor that the process has opened since.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // A copy would own the same two descriptors and close them a second time.
  WirePair(const WirePair&) = delete;
  WirePair& operator=(const WirePair&) = delete;

  int WriterEnd() const { return fds_[0]; }
  // From here on a send from the writer's end fails, as it does when a client has gone away.
  void CloseReader() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  /// Everything sent so far, with the Date value replaced by "<date>".
  std::string Read() {
    std::string out;
    char chunk[65536];
    // The loop ends at -1 when nothing is left for now, or at 0 when the other end is closed.
    // Bytes read are gone from the socket, so a second Read returns only what was sent in between.
    ssize_t n;
    while ((n = ::read(fds_[1], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    // Only a well-formed date is replaced: a malformed one, or a handler's own such as
    // "yesterday", stays in the text and is compared as it is.
    static const std::regex kDate("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    return std::regex_replace(out, kDate, "Date: <date>\r\n");
  }

 private:
  // The writer's end first, then the reader's, which is -1 once closed.
  int fds_[2] = {-1, -1};
};

// A handler's actions and the whole reply they should produce.
struct WireCase {
  std::string name;
  ResponseOptions options;
  // Stands in for the handler; it leaves Finish to the test.
  std::function<void(SocketResponseWriter&)> act;
  std::string wire;
  // Expected from CloseAfter once the reply is finished.
  bool close_after;
};

void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

class SocketResponseWireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(SocketResponseWireTest, SendsExactly) {
  // Declared before the writer and so destroyed after it: the descriptor stays open for as long as
  // the writer exists.
  WirePair pair;
  SocketResponseWriter writer(pair.WriterEnd(), GetParam().options);
  GetParam().act(writer);
  // Needed before reading: in the case "Empty" nothing is written by the handler, and the whole
  // head is sent only here.
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(pair.Read(), GetParam().wire);
  EXPECT_EQ(writer.CloseAfter(), GetParam().close_after);
}

// Long enough to overflow the writer's buffer, so that the head leaves before the full length is
// known. 2049 is 801 in hexadecimal, the chunk size in the expected text.
const std::string k2049(2049, 'b');

// 4,000 bytes of a file the process keeps open.
const std::string kFileContent = "%PDF-" + std::string(3995, 'p');
// The file is made on the first call and its descriptor shared by the cases that follow.
int ContentFile() {
  static const int fd = [] {
    std::FILE* file = std::tmpfile();
    if (file == nullptr || std::fwrite(kFileContent.data(), 1, kFileContent.size(), file) != kFileContent.size())
      std::abort();
    // fwrite may leave bytes in the stream's own buffer, which a reader of the bare descriptor
    // would not see.
    std::fflush(file);
    return ::fileno(file);
  }();
  return fd;
}

ResponseOptions Closing() {
  ResponseOptions options;
  options.close = true;
  return options;
}

ResponseOptions Http10KeepAlive() {
  ResponseOptions options;
  options.version = 10;
  // HTTP/1.0 closes by default, so a connection that is kept has to be announced in the reply.
  options.keep_alive_header = true;
  return options;
}

// Two outcomes recur. A body that fits the buffer gets a Content-Length; one that does not is
// chunked, unless the handler gave a length. CloseAfter is true whenever the client could not tell
// where the reply ends, as when the body does not match the promised length, or when 103, which is
// no final status, ends the reply.
INSTANTIATE_TEST_SUITE_P(
    SocketResponseWriter, SocketResponseWireTest,
    ::testing::Values(
        WireCase{"Empty",
                 {},
                 [](SocketResponseWriter&) {},
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n",
                 false},
        WireCase{"ChunkedFraming",
                 {},
                 [](SocketResponseWriter& w) {
                   w.Write(k2049);
                   // Sent as a chunk of its own, with size 4, followed by the closing chunk of
                   // size 0.
                   w.Write("tail");
                 },
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
                 "Date: <date>\r\n\r\n801\r\n" +
                     k2049 + "\r\n4\r\ntail\r\n0\r\n\r\n",
                 false},
        WireCase{"ClosingReply", Closing(), [](SocketResponseWriter& w) { w.WriteHeader(404); },
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n", true},
        WireCase{"Http10KeepAlive", Http10KeepAlive(), [](SocketResponseWriter& w) { w.Write("{}"); },
                 "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
                 "Date: <date>\r\nConnection: keep-alive\r\n\r\n{}",
                 false},
        WireCase{
            "HandlerFieldsWin",
            {},
            [](SocketResponseWriter& w) {
              w.Header().set("Date", "yesterday");
              // Sets CloseAfter too, though the options do not ask for a close.
              w.Header().set("Connection", "close");
              // The exception among these fields: it is left out of the wire, and the writer
              // frames the body itself with a Content-Length of 1.
              w.Header().set("Transfer-Encoding", "gzip");
              w.Write("x");
            },
            "HTTP/1.1 200 OK\r\nDate: yesterday\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 1\r\n\r\nx",
            true},
        WireCase{"LineBreaksInValuesAreBlanked",
                 {},
                 [](SocketResponseWriter& w) { w.Header().set("X-Note", "a\r\nSet-Cookie: b"); },
                 "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: b\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n",
                 false},
        WireCase{"ShortOfHandlerLengthCloses",
                 {},
                 [](SocketResponseWriter& w) {
                   // Seven bytes of the promised ten never come, and a client would take the next
                   // reply's first bytes for them if the connection were kept.
                   w.Header().set("Content-Length", "10");
                   w.Write("abc");
                 },
                 "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Date: <date>\r\n\r\nabc",
                 true},
        WireCase{"BeyondHandlerLengthIsCut",
                 {},
                 [](SocketResponseWriter& w) {
                   w.Header().set("Content-Length", "3");
                   w.Write("abc");
                   // The promised three bytes are already sent, so none of these may reach the
                   // wire.
                   EXPECT_FALSE(w.Write(k2049));
                 },
                 "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Date: <date>\r\n\r\nabc",
                 true},
        WireCase{"FileWithTypeAndLength",
                 {},
                 [](SocketResponseWriter& w) {
                   w.Header().set("Content-Type", "application/octet-stream");
                   w.Header().set("Content-Length", "4000");
                   EXPECT_TRUE(w.WriteFile(ContentFile(), 0, 4000));
                 },
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4000\r\n"
                 "Date: <date>\r\n\r\n" +
                     kFileContent,
                 false},
        WireCase{"FilePartWithTypeAndLength",
                 {},
                 [](SocketResponseWriter& w) {
                   w.Header().set("Content-Type", "application/pdf");
                   w.Header().set("Content-Length", "3000");
                   // Starts at byte 1000 and takes 3000, which ends exactly at the file's 4000.
                   // The part no longer begins with "%PDF-", so the type comes from the handler.
                   EXPECT_TRUE(w.WriteFile(ContentFile(), 1000, 3000));
                 },
                 "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 3000\r\nDate: <date>\r\n\r\n" +
                     kFileContent.substr(1000),
                 false},
        WireCase{"FileBeyondItsLengthIsCut",
                 {},
                 [](SocketResponseWriter& w) {
                   w.Header().set("Content-Type", "application/pdf");
                   w.Header().set("Content-Length", "100");
                   // Returns false although the first 100 bytes are sent: the result tells whether
                   // everything asked for went out.
                   EXPECT_FALSE(w.WriteFile(ContentFile(), 0, 4000));
                 },
                 "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 100\r\nDate: <date>\r\n\r\n" +
                     kFileContent.substr(0, 100),
                 true},
        WireCase{"InformationalAsFinalCloses",
                 {},
                 [](SocketResponseWriter& w) { w.WriteHeader(103); },
                 "HTTP/1.1 103 Early Hints\r\nDate: <date>\r\nConnection: close\r\n\r\n",
                 true}),
    velk::testing::CaseName());

// A reply whose last body bytes go through WriteLast: the wire must be that of the same writes through Write, and a
// body past the buffer must be complete, last chunk included, before Finish.
struct LastWriteCase {
  std::string name;
  ResponseOptions options;
  std::function<void(ResponseWriter&)> before;  // the handler's header and earlier writes
  std::string last;
  // True when the whole reply must be on the wire as soon as WriteLast returns, false when part of
  // it waits for Finish.
  bool complete_before_finish;
};

void PrintTo(const LastWriteCase& c, std::ostream* out) { *out << c.name; }

class SocketResponseLastWriteTest : public ::testing::TestWithParam<LastWriteCase> {};

// The plain run supplies the expected bytes, so this test shows only that both ways agree; the
// literal framing is pinned by SocketResponseWireTest.
TEST_P(SocketResponseLastWriteTest, SendsWhatWriteSends) {
  const LastWriteCase& c = GetParam();
  WirePair plain_pair;
  SocketResponseWriter plain(plain_pair.WriterEnd(), c.options);
  c.before(plain);
  plain.Write(c.last);
  EXPECT_TRUE(plain.Finish());
  const std::string expected = plain_pair.Read();

  WirePair pair;
  SocketResponseWriter writer(pair.WriterEnd(), c.options);
  c.before(writer);
  writer.WriteLast(c.last);
  // Takes what has arrived so far out of the socket, so the second Read below adds only what
  // Finish sends.
  const std::string before_finish = pair.Read();
  // Checked both ways: a reply that is complete too early fails just as one that is late.
  EXPECT_EQ(before_finish == expected, c.complete_before_finish) << before_finish;
  EXPECT_FALSE(writer.Write("after the end")) << "nothing follows the last bytes";
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(before_finish + pair.Read(), expected);
  EXPECT_EQ(writer.CloseAfter(), plain.CloseAfter());
}

ResponseOptions HeadRequest() {
  ResponseOptions options;
  options.head = true;
  return options;
}

ResponseOptions Http10() {
  ResponseOptions options;
  options.version = 10;
  return options;
}

// For cases in which WriteLast is the handler's first call.
void Nothing(ResponseWriter&) {}

// "{}" waits for Finish, while 2049 bytes pass the buffer and must go out at once with their last
// chunk. In HandlerLength the promise is 2 * 2049 = 4098, exactly the two blocks passed, so no
// chunks are needed.
INSTANTIATE_TEST_SUITE_P(
    SocketResponseWriter, SocketResponseLastWriteTest,
    ::testing::Values(
        LastWriteCase{"WithinTheBufferGetsALength", {}, Nothing, "{}", false},
        LastWriteCase{"PastTheBufferAlone", {}, Nothing, k2049, true},
        LastWriteCase{"PastTheBufferAfterBufferedBytes", {}, [](ResponseWriter& w) { w.Write("[1,"); }, k2049, true},
        LastWriteCase{"AfterAnEarlierChunk", {}, [](ResponseWriter& w) { w.Write(k2049); }, k2049, true},
        LastWriteCase{"ShortTailAfterAnEarlierChunk", {}, [](ResponseWriter& w) { w.Write(k2049); }, "]\n", false},
        LastWriteCase{"HandlerLength",
                      {},
                      [](ResponseWriter& w) { w.Header().set("Content-Length", std::to_string(2 * k2049.size())); },
                      k2049 + k2049,
                      true},
        LastWriteCase{"ShortOfHandlerLength",
                      {},
                      [](ResponseWriter& w) { w.Header().set("Content-Length", "5000"); },
                      k2049,
                      true},
        LastWriteCase{"Http10HasNoChunks", Http10(), Nothing, k2049, true},
        LastWriteCase{"HeadSendsTheHeadOnly", HeadRequest(), Nothing, k2049, true},
        LastWriteCase{"NoContentHasNoBody", {}, [](ResponseWriter& w) { w.WriteHeader(204); }, k2049, false}),
    velk::testing::CaseName());

// The content is 5 + 4000 = 4005 bytes. The first chunk carries 2049 (hexadecimal 801) and the
// second the remaining 1956 (7a4). No type is set, so application/pdf has to come from the leading
// "%PDF-".
TEST(SocketResponseWriter, WriteFileSniffsAndChunksAroundSendfile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string content = "%PDF-" + std::string(4000, 'p');
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fflush(file);
  WirePair pair;
  SocketResponseWriter writer(pair.WriterEnd(), {});
  EXPECT_TRUE(writer.WriteFile(::fileno(file), 0, content.size()));
  EXPECT_TRUE(writer.Finish());
  // Closed only after Finish, because this also closes the descriptor the writer was given.
  std::fclose(file);
  EXPECT_EQ(pair.Read(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n"
            "Date: <date>\r\n\r\n801\r\n" +
                content.substr(0, 2049) + "\r\n7a4\r\n" + content.substr(2049) + "\r\n0\r\n\r\n");
}

TEST(SocketResponseWriter, WriteFailsOnceThePeerIsGone) {
  WirePair pair;
  pair.CloseReader();
  SocketResponseWriter writer(pair.WriterEnd(), {});
  // Past the buffer, so the write has to reach the socket and meet the failure now; a short one
  // could sit in the buffer and seem to succeed.
  EXPECT_FALSE(writer.Write(k2049));
  // The failure lasts: these four bytes would fit the buffer but are refused all the same.
  EXPECT_FALSE(writer.Write("more"));
  EXPECT_FALSE(writer.Finish());
  EXPECT_TRUE(writer.CloseAfter());
  // The implied status is reported even though the client never received it.
  EXPECT_EQ(writer.SentStatus(), 200);
}

}  // namespace
}  // namespace velk::http
