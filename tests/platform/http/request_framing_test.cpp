// The framing rules on header sections that Beast's parser lets through: built field by field, so each case reaches
// the rule it names and no other, whatever the parser would have refused first.
#include "platform/http/request_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_name.hpp"

namespace velk::http {
namespace {

namespace bhttp = boost::beast::http;

// One header section and the verdict expected from FramingErrorStatus on it.
struct FramingCase {
  std::string name;
  std::string target;
  // Beast's form of the version, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  unsigned version;
  // Pairs in a vector rather than a map, because several cases send the same name twice.
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
  // 0 when the head is accepted, otherwise the status to refuse it with: 400 for a bad target,
  // Host or length, 501 for a transfer coding that is not served.
  int status;

  // GoogleTest prints a parameter through this operator; without it a failure would show the bytes
  // of the struct instead of the case's name.
  friend std::ostream& operator<<(std::ostream& os, const FramingCase& c) { return os << c.name; }
};

// Holds no state: the class only ties the TEST_P below to the cases instantiated under its name,
// with GetParam supplied by the base.
class FramingErrorStatusTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingErrorStatusTest, JudgesTheHead) {
  const FramingCase& c = GetParam();
  bhttp::request_header<> header;
  // The method is the same for each case, so the verdicts differ only through target, version and
  // fields.
  header.method(bhttp::verb::post);
  header.target(c.target);
  header.version(c.version);
  // insert adds a field even when one of that name is there already. With set, the second value
  // would replace the first, and the cases with two Hosts or two lengths would test a single
  // field.
  for (const auto& [name, value] : c.fields) header.insert(name, value);
  // Where two rules apply, the status tells which came first: a length beside gzip must give 400,
  // although a coding refused on its own gives 501.
  EXPECT_EQ(FramingErrorStatus(header), c.status);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The length cases sit on the edges of the number range. 9223372036854775807 is 2^63 - 1 and
// passes, one more is refused, and 18446744073709551616 is 2^64, which would wrap to 0 in an
// unsigned 64-bit count and so look like an empty body. Repeated lengths must agree as text: "3"
// with "3" passes, "3" with "03" does not, though both mean three. In a Host the port needs to be
// digits only, but their count is not limited, so "x:000080" passes.
INSTANTIATE_TEST_SUITE_P(
    RequestFraming, FramingErrorStatusTest,
    ::testing::Values(
        FramingCase{"plain", "/", 11, {{"Host", "x"}}, 0}, FramingCase{"empty target", "", 11, {{"Host", "x"}}, 400},
        FramingCase{"asterisk target", "*", 11, {{"Host", "x"}}, 400},
        FramingCase{"absolute-form target", "http://x/", 11, {{"Host", "x"}}, 400},
        FramingCase{"authority-form target", "x:80", 11, {{"Host", "x"}}, 400},
        FramingCase{"HTTP/1.0 may leave out Host", "/", 10, {}, 0}, FramingCase{"HTTP/1.1 may not", "/", 11, {}, 400},
        FramingCase{"HTTP/1.0 with two Hosts", "/", 10, {{"Host", "a"}, {"Host", "a"}}, 400},
        FramingCase{"HTTP/1.0 with a bad Host", "/", 10, {{"Host", "a b"}}, 400},
        FramingCase{"empty Host", "/", 11, {{"Host", ""}}, 0},
        FramingCase{"Host with a port", "/", 11, {{"Host", "example.test:8080"}}, 0},
        FramingCase{"IPv4 Host", "/", 11, {{"Host", "127.0.0.1:3000"}}, 0},
        FramingCase{"bracketed IPv6 Host", "/", 11, {{"Host", "[::1]:3000"}}, 0},
        FramingCase{"bare IPv6 Host", "/", 11, {{"Host", "::1"}}, 400},
        FramingCase{"Host with user information", "/", 11, {{"Host", "user@x"}}, 400},
        FramingCase{"Host with a path", "/", 11, {{"Host", "x/y"}}, 400},
        FramingCase{"Host with a port that is no number", "/", 11, {{"Host", "x:http"}}, 400},
        FramingCase{"Host with two ports", "/", 11, {{"Host", "x:80:81"}}, 400},
        FramingCase{"Host with a port of six digits", "/", 11, {{"Host", "x:000080"}}, 0},
        FramingCase{"Host with an underscore", "/", 11, {{"Host", "a_b.test"}}, 0},
        FramingCase{"Host with an escape", "/", 11, {{"Host", "a%41.test"}}, 0},
        FramingCase{"Host with a blank in the port", "/", 11, {{"Host", "x:8 0"}}, 400},
        FramingCase{"Content-Length zero", "/", 11, {{"Host", "x"}, {"Content-Length", "0"}}, 0},
        FramingCase{"Content-Length with leading zeros", "/", 11, {{"Host", "x"}, {"Content-Length", "007"}}, 0},
        FramingCase{"largest Content-Length", "/", 11, {{"Host", "x"}, {"Content-Length", "9223372036854775807"}}, 0},
        FramingCase{
            "Content-Length past 63 bits", "/", 11, {{"Host", "x"}, {"Content-Length", "9223372036854775808"}}, 400},
        FramingCase{
            "Content-Length past 64 bits", "/", 11, {{"Host", "x"}, {"Content-Length", "18446744073709551616"}}, 400},
        FramingCase{"empty Content-Length", "/", 11, {{"Host", "x"}, {"Content-Length", ""}}, 400},
        FramingCase{"negative Content-Length", "/", 11, {{"Host", "x"}, {"Content-Length", "-1"}}, 400},
        FramingCase{"Content-Length with a blank inside", "/", 11, {{"Host", "x"}, {"Content-Length", "1 2"}}, 400},
        FramingCase{"the same Content-Length twice",
                    "/",
                    11,
                    {{"Host", "x"}, {"Content-Length", "3"}, {"Content-Length", "3"}},
                    0},
        FramingCase{"the same length written two ways",
                    "/",
                    11,
                    {{"Host", "x"}, {"Content-Length", "3"}, {"Content-Length", "03"}},
                    400},
        FramingCase{"a good length after a bad one",
                    "/",
                    11,
                    {{"Host", "x"}, {"Content-Length", "x"}, {"Content-Length", "3"}},
                    400},
        FramingCase{"chunked", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, 0},
        FramingCase{"chunked in capitals", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", "CHUNKED"}}, 0},
        FramingCase{"chunked given twice",
                    "/",
                    11,
                    {{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
                    501},
        FramingCase{"chunked then gzip", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, 501},
        FramingCase{"empty coding", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", ""}}, 501},
        FramingCase{"identity", "/", 11, {{"Host", "x"}, {"Transfer-Encoding", "identity"}}, 501},
        // Content-Length beside a coding is refused whatever the coding, before the coding is judged.
        FramingCase{"length beside an unknown coding",
                    "/",
                    11,
                    {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "0"}},
                    400},
        FramingCase{"a bad Host wins over a bad length", "/", 11, {{"Host", "u@x"}, {"Content-Length", "x"}}, 400}),
    testing::CaseName{});

// A request target and the decoded path expected from it.
struct PathCase {
  std::string name;
  std::string target;
  // nullopt when the target is refused, which keeps a refusal apart from every string, the empty
  // one included.
  std::optional<std::string> path;

  friend std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
};

class DecodedPathTest : public ::testing::TestWithParam<PathCase> {};

// Two optionals are compared, so a refused target matches only a case that expects nullopt.
TEST_P(DecodedPathTest, DecodesTheTargetsPath) { EXPECT_EQ(DecodedPath(GetParam().target), GetParam().path); }

// The query is dropped from the result but still checked: "/a/b?c=%41&d" gives "/a/b", while
// "/a?b=%zz" gives nothing at all. Decoding turns %2F into a plain slash, so "/a%20b%2Fc" comes
// back as "/a b/c" and the caller can no longer tell that slash from a separator. Dot segments are
// not resolved, so a result may still hold "..". The NUL case passes the length 4 explicitly,
// since a string built from the bare literal would end at "/a".
INSTANTIATE_TEST_SUITE_P(
    RequestFraming, DecodedPathTest,
    ::testing::Values(PathCase{"root", "/", "/"}, PathCase{"query left off", "/a/b?c=%41&d", "/a/b"},
                      PathCase{"empty query", "/a?", "/a"}, PathCase{"escapes decoded", "/a%20b%2Fc", "/a b/c"},
                      PathCase{"lower-case escape", "/%c3%b6", "/\xC3\xB6"},
                      PathCase{"encoded NUL kept as a byte", "/a%00b", std::string("/a\0b", 4)},
                      PathCase{"plus is no blank in a path", "/a+b", "/a+b"},
                      PathCase{"raw characters browsers send", "/a|b^c{d}", "/a|b^c{d}"},
                      PathCase{"raw non-ASCII byte", "/\xC3\xB6", "/\xC3\xB6"},
                      PathCase{"dot segments kept as sent", "/a/../b", "/a/../b"},
                      PathCase{"slashes and question marks in the query", "/a/b?x=/y?z", "/a/b"},
                      PathCase{"sub-delimiters, colon and at sign", "/a:b@c!$&'()*+,;=", "/a:b@c!$&'()*+,;="},
                      PathCase{"broken escape in the query", "/a?b=%zz", std::nullopt},
                      PathCase{"broken escape", "/a%zz", std::nullopt},
                      PathCase{"escape cut short", "/a%4", std::nullopt},
                      PathCase{"percent at the end", "/a%", std::nullopt}),
    testing::CaseName{});

// An error met while reading a head, and the status it should be answered with.
struct ParseErrorCase {
  std::string name;
  // An error_code carries its category beside its value, so Beast's parser errors and Asio's
  // socket errors fit in the same field without being confused.
  boost::system::error_code error;
  // 0 means that no reply is sent.
  int status;

  friend std::ostream& operator<<(std::ostream& os, const ParseErrorCase& c) { return os << c.name; }
};

class HeaderErrorStatusTest : public ::testing::TestWithParam<ParseErrorCase> {};

// Checks the two functions against each other as well as against the table: IsParseError has to be
// true exactly when HeaderErrorStatus gives a status. header_limit gives 431 and true, eof gives 0
// and false.
TEST_P(HeaderErrorStatusTest, ChoosesTheStatus) {
  const ParseErrorCase& c = GetParam();
  EXPECT_EQ(HeaderErrorStatus(c.error), c.status);
  // An error code added to one function but not to the other fails here once it has a case.
  EXPECT_EQ(IsParseError(c.error), c.status != 0);
}

// Only the client's own malformed bytes get a reply; a client that went away, in whatever way, gets none.
INSTANTIATE_TEST_SUITE_P(RequestFraming, HeaderErrorStatusTest,
                         ::testing::Values(ParseErrorCase{"bad method", bhttp::error::bad_method, 400},
                                           ParseErrorCase{"bad field", bhttp::error::bad_field, 400},
                                           ParseErrorCase{"bad version", bhttp::error::bad_version, 400},
                                           ParseErrorCase{"header limit", bhttp::error::header_limit, 431},
                                           ParseErrorCase{"end of stream", bhttp::error::end_of_stream, 0},
                                           ParseErrorCase{"partial message", bhttp::error::partial_message, 0},
                                           ParseErrorCase{"socket end of file", boost::asio::error::eof, 0},
                                           ParseErrorCase{"connection reset", boost::asio::error::connection_reset, 0},
                                           ParseErrorCase{"no error", boost::system::error_code(), 0}),
                         testing::CaseName{});

}  // namespace
}  // namespace velk::http
