/*
 * Checks how a router answers a request: with a redirect to the canonical path, the first fitting
 * route's handler, a 405 or a 404. Handlers made by Named note what was served in the fixture,
 * while a recorder keeps the reply, so a test can tell a handler's run from the router's own
 * answer. Each test registers routes first, then calls Serve and looks at the reply, the noted
 * text or the request. Sub-routers are reached through the reference PathPrefix returns and join
 * their prefix to the templates registered on them.
 */
#include "platform/mux/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::mux {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  /// A handler that notes its name and the request's variables.
  http::Handler Named(std::string name) {
    // Holds a pointer to the fixture, which owns the router and so outlives its handlers. It
    // writes nothing to the reply, which leaves the recorded status at 0.
    return [this, name](http::ResponseWriter&, http::Request& r) {
      served_ = name;
      for (const auto& [key, value] : r.vars) served_ += " " + key + "=" + value;
    };
  }

  /// Serves one request on a fresh reply.
  void Serve(std::string method, std::string path, std::string query = {}) {
    // The reply and the noted text start afresh, but request_ is reused: its variables and route
    // template carry over from the previous call unless the router changes them.
    w_ = testing::ResponseRecorder{};
    served_.clear();
    request_.method = std::move(method);
    request_.path = std::move(path);
    request_.raw_query = std::move(query);
    router_.ServeHTTP(w_, request_);
  }

  void ExpectNotFound() {
    EXPECT_EQ(w_.status, 404);
    EXPECT_EQ(w_.body, "404 page not found\n");
    EXPECT_EQ(w_.body.size(), 19u);
    EXPECT_EQ(w_.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w_.HeaderValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served_, "");
  }

  // For answers that consist of a status alone: no body write, no content type and no handler run.
  void ExpectBareStatus(int status) {
    EXPECT_EQ(w_.status, status);
    EXPECT_EQ(w_.body_writes, 0);
    EXPECT_EQ(w_.HeaderValue("Content-Type"), "");
    EXPECT_EQ(served_, "");
  }

  Router router_;
  testing::ResponseRecorder w_;
  http::Request request_;
  std::string served_;
};

struct RedirectCase {
  std::string name;
  std::string path;
  std::string query;
  std::string location;

  friend std::ostream& operator<<(std::ostream& os, const RedirectCase& c) { return os << c.name; }
};

class RouterRedirectTest : public RouterTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RouterRedirectTest, MovesPermanentlyToTheCanonicalPath) {
  // Only one route exists, yet cases such as "/a//" are redirected too: the path is cleaned before
  // routes are looked up.
  router_.Handle("/api/v1/files", Named("files"));
  const RedirectCase& c = GetParam();
  Serve("GET", c.path, c.query);
  ExpectBareStatus(301);
  EXPECT_EQ(w_.HeaderValue("Location"), c.location);
}

TEST_F(RouterTest, RedirectTooLongForAHeaderIsRefusedAsTooLong) {
  router_.Handle("/api/v1/files", Named("files"));
  // The path has 30,003 bytes, but its escaped canonical form has 90,002, so the limit applies to
  // the escaped text.
  Serve("GET", "/" + std::string(30000, '|') + "//", "");  // escaping triples each "|"
  ExpectBareStatus(414);
  EXPECT_EQ(w_.HeaderValue("Location"), "");

  // Nothing here needs escaping, so the location has 65,002 bytes and still passes.
  Serve("GET", "/" + std::string(65000, 'a') + "//", "");
  ExpectBareStatus(301);
  EXPECT_EQ(w_.HeaderValue("Location"), "/" + std::string(65000, 'a') + "/");
}

// Escaping works byte by byte, so the two bytes of "ä" become %C3%A4. "?" and "#" must be escaped
// or they would begin a query or a fragment. The query itself is appended as received: "a=%20" is
// not escaped again.
INSTANTIATE_TEST_SUITE_P(
    Paths, RouterRedirectTest,
    ::testing::Values(RedirectCase{"RepeatedSlash", "/api/v1//files", "", "/api/v1/files"},
                      RedirectCase{"DotDotKeepsQuery", "/api/v1/files/../files", "x=1", "/api/v1/files?x=1"},
                      RedirectCase{"Dot", "/api/./v1/files", "", "/api/v1/files"}, RedirectCase{"Empty", "", "", "/"},
                      RedirectCase{"NoLeadingSlash", "api", "a=%20", "/api?a=%20"},
                      RedirectCase{"TrailingSlashKept", "/a//", "", "/a/"},
                      RedirectCase{"EncodesWhatAPathMust", "/a b//%/ä?#", "", "/a%20b/%25/%C3%A4%3F%23"},
                      RedirectCase{"KeepsPathCharacters", "//a:b@c!$&'()*+,;=-._~", "", "/a:b@c!$&'()*+,;=-._~"}),
    velk::testing::CaseName());

TEST_F(RouterTest, ServesTheMatchingRouteWithItsVariables) {
  router_.Handle("/files/{fileID}", Named("single"));
  // Left over as if from an earlier request; the match must replace it, not add to it.
  request_.vars = {{"old", "x"}};
  Serve("GET", "/files/abc");
  EXPECT_EQ(served_, "single fileID=abc");
  EXPECT_EQ(w_.status, 0);
}

TEST_F(RouterTest, NothingMatchingIsNotFound) {
  router_.Handle("/files", Named("files"));
  Serve("GET", "/other");
  ExpectNotFound();
}

TEST_F(RouterTest, EmptyRouterIsNotFound) {
  Serve("GET", "/");
  ExpectNotFound();
}

TEST_F(RouterTest, WrongMethodIsMethodNotAllowed) {
  router_.Handle("/files", Named("files")).Methods({"GET"});
  // A route for GET does not take HEAD along.
  Serve("HEAD", "/files");
  ExpectBareStatus(405);
}

TEST_F(RouterTest, MethodsAreUpperCasedAtRegistrationAndComparedExactly) {
  router_.Handle("/files", Named("files")).Methods({"get", "Post"});
  Serve("POST", "/files");
  EXPECT_EQ(served_, "files");
  Serve("get", "/files");
  ExpectBareStatus(405);
}

TEST_F(RouterTest, EmptyMethodNameMatchesNothing) {
  // The empty entry is neither a wildcard nor a match for a request whose method is empty.
  router_.Handle("/files", Named("files")).Methods({"GET", "", "PUT"});
  Serve("", "/files");
  ExpectBareStatus(405);
}

TEST_F(RouterTest, FirstRegisteredMatchWins) {
  router_.Handle("/files/{fileID}", Named("variable"));
  // Being more specific gives the literal no precedence; only the order of registration counts.
  router_.Handle("/files/new", Named("literal"));
  Serve("GET", "/files/new");
  EXPECT_EQ(served_, "variable fileID=new");
}

TEST_F(RouterTest, ALaterRouteWithTheRightMethodIsStillFound) {
  // A path that fits with the wrong method must not end the search; 405 is the answer only if no
  // later route fits.
  router_.Handle("/files", Named("read")).Methods({"GET"});
  router_.Handle("/files", Named("write")).Methods({"POST"});
  Serve("POST", "/files");
  EXPECT_EQ(served_, "write");
}

TEST_F(RouterTest, InertTemplateNeverMatches) {
  router_.Handle("/files/{id", Named("broken"));
  router_.Handle("files", Named("relative"));
  // The path equals the template's text, so a literal comparison would wrongly match. Likewise
  // "files" is not given a slash to fit "/files".
  Serve("GET", "/files/{id");
  ExpectNotFound();
  Serve("GET", "/files");
  ExpectNotFound();
}

TEST_F(RouterTest, SubRouterTemplatesCarryThePrefix) {
  Router& api = router_.PathPrefix("/api/v1/");
  // Prefix and template both bring a slash at the joint, and only one is kept:
  // "/api/v1/files/{fileID}".
  api.Handle("/files/{fileID}", Named("single"));
  Serve("GET", "/api/v1/files/7");
  EXPECT_EQ(served_, "single fileID=7");
}

TEST_F(RouterTest, TheMatchedTemplateGoesWithTheRequest) {
  Router& api = router_.PathPrefix("/api/v1/");
  api.Handle("/files/{fileID}", Named("single"));
  Serve("GET", "/api/v1/files/7");
  EXPECT_EQ(request_.route_template, "/api/v1/files/{fileID}");
  // Serve reuses the request, so the old template is cleared by hand before the miss is tried.
  request_.route_template = {};
  Serve("GET", "/api/v1/other");
  EXPECT_EQ(request_.route_template, "");
}

TEST_F(RouterTest, RoutesListsEveryTemplateWithItsMethods) {
  router_.Handle("/top", Named("top"));
  Router& api = router_.PathPrefix("/api/v1/");
  api.Handle("/files", Named("files")).Methods({"get", "POST"});
  api.Handle("/files/{fileID}", Named("single")).ListedMethods({"GET", "delete"});
  // Routes come in order of registration, a sub-router's with their full templates and all method
  // names in upper case.
  const std::vector<RouteInfo> routes = router_.Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].path_template, "/top");
  EXPECT_TRUE(routes[0].methods.empty());
  EXPECT_EQ(routes[1].path_template, "/api/v1/files");
  EXPECT_EQ(routes[1].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(routes[2].path_template, "/api/v1/files/{fileID}");
  EXPECT_EQ(routes[2].methods, (std::vector<std::string>{"GET", "DELETE"}));
  // Listed methods do not restrict matching: the handler sees every method.
  Serve("PUT", "/api/v1/files/3");
  EXPECT_EQ(served_, "single fileID=3");
}

TEST_F(RouterTest, PrefixNeedsNoSegmentBoundary) {
  Router& api = router_.PathPrefix("/api/v1");
  // The joint gets no slash of its own: "/api/v1" and "x" make "/api/v1x".
  api.Handle("x", Named("glued"));
  Serve("GET", "/api/v1x");
  EXPECT_EQ(served_, "glued");
}

TEST_F(RouterTest, PrefixWithoutMatchingSubRouteIsNotFound) {
  Router& api = router_.PathPrefix("/api/v1");
  api.Handle("/files", Named("files"));
  // This path begins with the prefix, but the joined template "/api/v1/files" does not fit it.
  Serve("GET", "/api/v1x/files");
  ExpectNotFound();
}

TEST_F(RouterTest, UnmatchedSubRouterFallsThroughToLaterRoutes) {
  // The prefix fits "/api/b" but no route below it does, so the search must go on in the parent.
  router_.PathPrefix("/api").Handle("/a", Named("sub"));
  router_.Handle("/api/b", Named("root"));
  Serve("GET", "/api/b");
  EXPECT_EQ(served_, "root");
}

TEST_F(RouterTest, WrongMethodInsideSubRouterIsMethodNotAllowed) {
  router_.PathPrefix("/api").Handle("/a", Named("sub")).Methods({"GET"});
  Serve("DELETE", "/api/a");
  ExpectBareStatus(405);
}

TEST_F(RouterTest, NestedSubRoutersJoinTheirPrefixes) {
  router_.PathPrefix("/api").PathPrefix("/v1").Handle("/files", Named("files"));
  Serve("GET", "/api/v1/files");
  EXPECT_EQ(served_, "files");
}

}  // namespace
}  // namespace velk::mux
