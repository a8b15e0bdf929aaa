/*
 * Registers routes on an API sub-router through ChainRoute and checks what runs, in which order,
 * and what the router replies by itself. Handlers and hooks append to trace_; Serve resets the
 * reply and the trace, sends one request through root_ and leaves both for the test to compare. A
 * known path with a method not listed gives 405, after the route's middlewares have run. An
 * unknown path gives 404, and a path with repeated slashes or dot-dot gives 301 to its cleaned
 * form.
 */
#include "module/route/chain_route.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/chain/chain.hpp"
#include "platform/chain/recording_response.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::route {
namespace {

constexpr std::string_view kBase = "/api/v1";

// The service's registrations on a root router with the API sub-router, each handler noting its name.
class ChainRouteTest : public ::testing::Test {
 protected:
  ChainRouteTest() : api_(root_.PathPrefix(std::string(kBase))) {
    ChainRoute(api_, kBase, "/files", "GET POST PUT", Named("index"), {});
    ChainRoute(api_, kBase, "/files/{fileID}", "GET PATCH DELETE", Named("single"), {});
    ChainRoute(api_, kBase, "/files/{fileID}/file", "GET", Named("raw"), {});
    ChainRoute(api_, kBase, "/mock/files", "GET", Named("mock"), {});
    ChainRoute(api_, kBase, "/test", "GET", Named("test"), {Hook("auth")});
  }

  // Leaves the reply untouched, so a status of 0 after Serve means the router wrote nothing
  // itself. Variables follow the name, as in "raw fileID=7". The closure holds this, so it is
  // valid only as long as the fixture.
  http::Handler Named(std::string name) {
    return [this, name](http::ResponseWriter&, http::Request& r) {
      trace_ += name;
      for (const auto& [key, value] : r.vars) trace_ += " " + key + "=" + value;
    };
  }
  // Notes its name before it calls next, so "auth>" without "test" behind it shows that the hook
  // ran and the handler did not.
  http::Middleware Hook(std::string name) {
    return [this, name](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
      trace_ += name + ">";
      next(w, r);
    };
  }

  /// Serves one request on a fresh reply.
  void Serve(std::string method, std::string path, std::string query = {}) {
    w_ = testing::ResponseRecorder{};
    trace_.clear();
    // The request object is reused and its vars are not reset here, which lets a test plant
    // variables before serving.
    request_.method = std::move(method);
    request_.path = std::move(path);
    request_.raw_query = std::move(query);
    root_.ServeHTTP(w_, request_);
  }

  // Must stay above api_: members are built in declaration order, and the initializer of api_
  // calls PathPrefix on this router.
  mux::Router root_;
  mux::Router& api_;
  testing::ResponseRecorder w_;
  http::Request request_;
  std::string trace_;
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string path;
  std::string query;
  std::string trace;  ///< what ran, in order
  int status;         ///< what the router wrote; 0 when it left the reply to the handler
  std::string body;
  std::string location;

  friend std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }
};

class ChainRouteCaseTest : public ChainRouteTest, public ::testing::WithParamInterface<RouteCase> {};

// Every row also checks Location, so an unwanted redirect shows up. The two content headers belong
// to the 404 reply; the 405 and 301 replies must come without a Content-Type.
TEST_P(ChainRouteCaseTest, Routes) {
  const RouteCase& c = GetParam();
  Serve(c.method, c.path, c.query);
  EXPECT_EQ(trace_, c.trace);
  EXPECT_EQ(w_.status, c.status);
  EXPECT_EQ(w_.body, c.body);
  EXPECT_EQ(w_.HeaderValue("Location"), c.location);
  if (c.status == 404) {
    EXPECT_EQ(w_.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w_.HeaderValue("X-Content-Type-Options"), "nosniff");
  } else {
    EXPECT_EQ(w_.HeaderValue("Content-Type"), "");
  }
}

const std::string kNotFound = "404 page not found\n";

// Methods match exactly: get is refused where GET is listed, and HEAD where only GET is. A
// variable covers one path segment, so /api/v1/files/a/b finds no route, and neither does a path
// with a trailing slash. The redirect keeps the query: /api/v1/files/../files with x=1 leads to
// /api/v1/files?x=1.
INSTANTIATE_TEST_SUITE_P(
    Service, ChainRouteCaseTest,
    ::testing::Values(RouteCase{"ListGet", "GET", "/api/v1/files", "", "index", 0, "", ""},
                      RouteCase{"ListPost", "POST", "/api/v1/files", "", "index", 0, "", ""},
                      RouteCase{"ListPut", "PUT", "/api/v1/files", "", "index", 0, "", ""},
                      RouteCase{"ListDelete", "DELETE", "/api/v1/files", "", "", 405, "", ""},
                      RouteCase{"ListLowerCaseMethod", "get", "/api/v1/files", "", "", 405, "", ""},
                      RouteCase{"SingleGet", "GET", "/api/v1/files/abc", "", "single fileID=abc", 0, "", ""},
                      RouteCase{"SinglePatch", "PATCH", "/api/v1/files/abc", "", "single fileID=abc", 0, "", ""},
                      RouteCase{"SinglePost", "POST", "/api/v1/files/abc", "", "", 405, "", ""},
                      RouteCase{"Raw", "GET", "/api/v1/files/7/file", "", "raw fileID=7", 0, "", ""},
                      RouteCase{"RawHead", "HEAD", "/api/v1/files/1/file", "", "", 405, "", ""},
                      RouteCase{"Mock", "GET", "/api/v1/mock/files", "", "mock", 0, "", ""},
                      RouteCase{"TestGet", "GET", "/api/v1/test", "a=b", "auth>test", 0, "", ""},
                      RouteCase{"TestPostRunsHookFirst", "POST", "/api/v1/test", "", "auth>", 405, "", ""},
                      RouteCase{"TrailingSlash", "GET", "/api/v1/files/", "", "", 404, kNotFound, ""},
                      RouteCase{"PrefixWithoutBoundary", "GET", "/api/v1x/files", "", "", 404, kNotFound, ""},
                      RouteCase{"UpperCasePath", "GET", "/API/V1/files", "", "", 404, kNotFound, ""},
                      RouteCase{"DecodedSlashInVariable", "GET", "/api/v1/files/a/b", "", "", 404, kNotFound, ""},
                      RouteCase{"OutsideApi", "GET", "/index.html", "", "", 404, kNotFound, ""},
                      RouteCase{"ApiRoot", "GET", "/api/v1", "", "", 404, kNotFound, ""},
                      RouteCase{"RepeatedSlash", "GET", "/api/v1//files", "", "", 301, "", "/api/v1/files"},
                      RouteCase{"DotDotWithQuery", "GET", "/api/v1/files/../files", "x=1", "", 301, "",
                                "/api/v1/files?x=1"}),
    velk::testing::CaseName());

TEST_F(ChainRouteTest, MiddlewaresRunInTheOrderGiven) {
  ChainRoute(api_, kBase, "/ordered", "GET", Named("h"), {Hook("a"), Hook("b")});
  Serve("GET", "/api/v1/ordered");
  EXPECT_EQ(trace_, "a>b>h");
}

TEST_F(ChainRouteTest, HandlerSeesOnlyTheInnerRoutersVariables) {
  // If the old variables were kept or merged, the trace would also hold stale=1.
  request_.vars = {{"stale", "1"}};
  Serve("GET", "/api/v1/files/42/file");
  EXPECT_EQ(trace_, "raw fileID=42");
}

TEST_F(ChainRouteTest, BaseOtherThanThePrefixReachesTheChainButNotTheHandler) {
  // The sub-router finds /api/v1/other by its own prefix, so the hook runs. The base /api/v2 does
  // not fit the request path, so the route ends in 404 before its handler. The base given to
  // ChainRoute must therefore equal the sub-router's prefix.
  ChainRoute(api_, "/api/v2", "/other", "GET", Named("other"), {Hook("hook")});
  Serve("GET", "/api/v1/other");
  EXPECT_EQ(trace_, "hook>");
  EXPECT_EQ(w_.status, 404);
  EXPECT_EQ(w_.body, kNotFound);
}

TEST_F(ChainRouteTest, AdjacentSpacesGiveAnEmptyMethodThatMatchesNothing) {
  // Two spaces split into GET, an empty method and PUT. PUT still works, while a request with an
  // empty method must get 405 rather than match the empty entry.
  ChainRoute(api_, kBase, "/spaced", "GET  PUT", Named("spaced"), {});
  Serve("PUT", "/api/v1/spaced");
  EXPECT_EQ(trace_, "spaced");
  Serve("", "/api/v1/spaced");
  EXPECT_EQ(trace_, "");
  EXPECT_EQ(w_.status, 405);
}

TEST_F(ChainRouteTest, StatusOfTheRouteReachesTheOuterRecordingResponse) {
  // Neither a status nor the 0 that means none was written, so it shows if the member never ran.
  int outer_status = -1;
  chain::Chain front;
  front.Append([&](http::ResponseWriter& w, http::Request& r, http::HandlerRef next) {
    // The status is read after next has returned, because the route writes it during that call.
    next(w, r);
    outer_status = dynamic_cast<chain::RecordingResponse&>(w).Status();
  });
  front.AppendHandler([this](http::ResponseWriter& w, http::Request& r) { root_.ServeHTTP(w, r); });
  // Filled by hand because Serve would go straight to root_ and bypass the front chain.
  request_.method = "POST";
  request_.path = "/api/v1/test";
  front.ServeHTTP(w_, request_);
  EXPECT_EQ(trace_, "auth>");
  EXPECT_EQ(outer_status, 405);
}

}  // namespace
}  // namespace velk::route
