/*
 * Drives the middleware from MakeCors with hand-built requests and reads the reply from a
 * ResponseRecorder, without a server. A table of cases covers preflights, plain requests and
 * requests without an Origin; the one parameterized test runs each case against a fresh policy and
 * compares the Vary values, the Allow-* headers and whether the next handler ran. Two further
 * tests cover what the table leaves out: a policy origin written in capitals and a Vary field that
 * is there before the middleware runs.
 */
#include "app/cors.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::app {
namespace {

// The one origin the table's policy allows. Matching includes the port: the case from port 4201
// gets no Allow-Origin.
constexpr const char* kFrontEnd = "http://localhost:4200";

// One request and the reply it must get. Cases() fills the members by position, so their order
// here must match the rows there.
struct CorsCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> request_headers;
  // Names added to the policy's default list rather than replacing it, so Content-Type, Accept and
  // X-Requested-With stay allowed in each row.
  std::vector<std::string> extra_allowed_headers;
  // Expected reply.
  std::vector<std::string> vary;
  std::string allow_origin;   // empty: header absent
  std::string allow_methods;  // empty: header absent
  std::string allow_headers;  // empty: header absent
  // True when the request must reach the next handler; false when the middleware must answer by
  // itself, as it does for accepted and refused preflights alike.
  bool next_called = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct's bytes.
void PrintTo(const CorsCase& c, std::ostream* os) { *os << c.name; }

// Three separate Vary fields in the order they must be sent. Refused preflights carry them too,
// since the refusal also depends on these request headers.
const std::vector<std::string> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                 "Access-Control-Request-Headers"};

// Builds the oversized header list: "accept,content-type," is 20 bytes, so 3000 copies make
// 60,000. A count of zero or less gives an empty string.
std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// clang-format off
std::vector<CorsCase> Cases() {
  // name, method, request headers, allowed headers added to the policy,
  // then the expected Vary values, Allow-Origin, Allow-Methods, Allow-Headers and whether next ran.
  return {
      {"PreflightFromFrontEnd", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "put"},
        {"Access-Control-Request-Headers", "content-type"}},
       {}, kPreflightVary, kFrontEnd, "PUT", "Content-Type", false},
      {"PreflightOriginInCapitalsIsEchoedAsSent", "OPTIONS",
       {{"Origin", "HTTP://LOCALHOST:4200"}, {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       {}, kPreflightVary, "HTTP://LOCALHOST:4200", "PUT", "Content-Type", false},
      {"PreflightWithoutRequestedHeaders", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "delete"}},
       {}, kPreflightVary, kFrontEnd, "DELETE", "", false},
      {"PreflightForOptionsMethod", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "options"}},
       {}, kPreflightVary, kFrontEnd, "OPTIONS", "", false},
      {"PreflightNormalisesAndKeepsOrderOfHeaders", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "x-requested-with, accept"}},
       {}, kPreflightVary, kFrontEnd, "GET", "X-Requested-With, Accept", false},
      {"PreflightSkipsEmptyNamesAndDropsOddCharacters", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", " ,ACCEPT,, x_custom-9id*,"}},
       {"X_Custom-9id"}, kPreflightVary, kFrontEnd, "GET", "Accept, X_Custom-9id", false},
      {"PreflightFromOtherOrigin", "OPTIONS",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}},
       {}, kPreflightVary, "", "", "", false},
      {"PreflightOriginWithTrailingSlashIsNotNormalised", "OPTIONS",
       {{"Origin", "http://localhost:4200/"}, {"Access-Control-Request-Method", "PUT"}},
       {}, kPreflightVary, "", "", "", false},
      {"PreflightWithoutOrigin", "OPTIONS",
       {{"Access-Control-Request-Method", "PUT"}},
       {}, kPreflightVary, "", "", "", false},
      {"PreflightForHead", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "HEAD"}},
       {}, kPreflightVary, "", "", "", false},
      {"PreflightForAuthorization", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, authorization"}},
       {}, kPreflightVary, "", "", "", false},
      {"PreflightForAuthorizationWhenAllowed", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "authorization"}},
       {"Authorization"}, kPreflightVary, kFrontEnd, "GET", "Authorization", false},
      {"LowerCaseOptionsIsNoPreflight", "options",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "PUT"}},
       {}, {"Origin"}, kFrontEnd, "", "", true},
      {"GetFromFrontEnd", "GET", {{"Origin", kFrontEnd}}, {}, {"Origin"}, kFrontEnd, "", "", true},
      {"LowerCaseMethodIsAllowed", "patch", {{"Origin", kFrontEnd}}, {}, {"Origin"}, kFrontEnd, "", "", true},
      {"HeadFromFrontEnd", "HEAD", {{"Origin", kFrontEnd}}, {}, {"Origin"}, "", "", "", true},
      {"GetFromOtherOrigin", "GET", {{"Origin", "http://localhost:4201"}}, {}, {"Origin"}, "", "", "", true},
      {"GetWithoutOrigin", "GET", {}, {}, {"Origin"}, "", "", "", true},
      {"PreflightRepeatingNamesBeyondAHeaderNamesEachOnce", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", Repeated("accept,content-type,", 3000)}},
       {}, kPreflightVary, kFrontEnd, "GET", "Accept, Content-Type", false},
      {"OptionsWithoutRequestMethod", "OPTIONS", {{"Origin", kFrontEnd}}, {}, {}, "", "", "", true},
      {"OptionsWithEmptyRequestMethod", "OPTIONS",
       {{"Origin", kFrontEnd}, {"Access-Control-Request-Method", ""}},
       {}, {}, "", "", "", true},
  };
}
// clang-format on

class CorsTest : public ::testing::TestWithParam<CorsCase> {};

// Builds the policy and the request from the case, runs the middleware once and checks who
// answered before looking at the headers.
TEST_P(CorsTest, Reply) {
  const CorsCase& c = GetParam();
  // Only the origins are replaced. The methods keep the defaults of CorsPolicy, which is why the
  // rows can expect PUT, DELETE and PATCH to pass without naming them.
  CorsPolicy policy;
  policy.allowed_origins = {kFrontEnd};
  for (const auto& h : c.extra_allowed_headers) policy.allowed_headers.push_back(h);
  auto cors = MakeCors(std::move(policy));

  http::Request r;
  r.method = c.method;
  r.path = "/api/v1/files";
  // insert adds a field without replacing one of the same name, so a row could also list a header
  // twice.
  for (const auto& [name, value] : c.request_headers) r.headers.insert(name, value);
  testing::ResponseRecorder w;
  bool called = false;
  // Writes a body of its own, so that a reply from the next handler can be told from one the
  // middleware made.
  auto next = [&](http::ResponseWriter& nw, http::Request&) {
    called = true;
    nw.Write("served");
  };
  cors(w, r, next);

  EXPECT_EQ(called, c.next_called);
  if (c.next_called) {
    EXPECT_EQ(w.body, "served");
  } else {
    // A preflight ends with status 200, written exactly once, and no body write, even when it is
    // refused; the refusal shows only in the absent Allow-* headers.
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.status_writes, 1);
    EXPECT_EQ(w.body_writes, 0);
  }

  // Collects each Vary field as its own entry in the order sent. The comparison therefore fails on
  // values joined into one field, on a changed order and on a duplicate.
  std::vector<std::string> vary;
  for (const auto& f : w.headers)
    if (f.name() == boost::beast::http::field::vary) vary.emplace_back(f.value());
  EXPECT_EQ(vary, c.vary);
  EXPECT_EQ(w.HeaderValue("Access-Control-Allow-Origin"), c.allow_origin);
  EXPECT_EQ(w.HeaderValue("Access-Control-Allow-Methods"), c.allow_methods);
  EXPECT_EQ(w.HeaderValue("Access-Control-Allow-Headers"), c.allow_headers);
  // These must be absent in each case, whether the origin is allowed or not.
  for (const char* never :
       {"Access-Control-Allow-Credentials", "Access-Control-Max-Age", "Access-Control-Expose-Headers"})
    EXPECT_EQ(w.headers.count(never), 0u) << never;
  // Vary plus the Allow-* headers expected, nothing else.
  std::size_t expected_fields =
      c.vary.size() + !c.allow_origin.empty() + !c.allow_methods.empty() + !c.allow_headers.empty();
  // Each non-empty expectation counts as 1: PreflightFromFrontEnd needs 3 + 1 + 1 + 1 = 6 fields,
  // GetWithoutOrigin 1 and OptionsWithoutRequestMethod 0. The total also catches an Allow-* header
  // sent with an empty value, which a comparison of values alone could miss.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(w.headers.begin(), w.headers.end())), expected_fields);
}

// Each row becomes a test of its own, so one failing case does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, CorsTest, ::testing::ValuesIn(Cases()), velk::testing::CaseName());

// The capitals stand in the policy here, the reverse of the table's case. The reply must echo the
// origin as the request spelled it, not as the policy does.
TEST(Cors, PolicyOriginsCompareIgnoringCase) {
  CorsPolicy policy;
  policy.allowed_origins = {"HTTP://Front.Example"};
  auto cors = MakeCors(std::move(policy));
  http::Request r;
  r.method = "GET";
  r.headers.insert("Origin", "http://front.example");
  testing::ResponseRecorder w;
  auto next = [](http::ResponseWriter&, http::Request&) {};
  cors(w, r, next);
  EXPECT_EQ(w.HeaderValue("Access-Control-Allow-Origin"), "http://front.example");
}

// The request has no Origin, yet Vary must still be added, and as a second field: replacing the
// first would lose Accept-Encoding, which caches need as well.
TEST(Cors, VaryIsAddedBesideOneAlreadySet) {
  auto cors = MakeCors(CorsPolicy{{kFrontEnd}});
  http::Request r;
  r.method = "GET";
  testing::ResponseRecorder w;
  w.headers.insert(boost::beast::http::field::vary, "Accept-Encoding");
  auto next = [](http::ResponseWriter&, http::Request&) {};
  cors(w, r, next);
  EXPECT_EQ(w.headers.count(boost::beast::http::field::vary), 2u);
}

}  // namespace
}  // namespace velk::app
