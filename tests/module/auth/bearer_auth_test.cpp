/*
 * Checks a bearer-token gate through both of its entry points: Admits, which answers with a bool,
 * and Require, which returns for an admitted request and otherwise raises a 401 StatusError. A
 * table of header values runs against one fixed token. Separate tests cover a gate built with no
 * token and one built with an empty token, which behave as opposites.
 */
#include "module/auth/bearer_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "module/errors/errors.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::auth {
namespace {

http::Request WithAuthorization(std::string_view value) {
  http::Request r;
  r.method = "POST";
  // An empty value leaves the header unset, so a case with "" stands for a request without
  // Authorization, not for one with a blank header.
  if (!value.empty()) r.headers.set("Authorization", value);
  return r;
}

struct HeaderCase {
  std::string name;
  std::string header;
  bool admitted;

  friend std::ostream& operator<<(std::ostream& os, const HeaderCase& c) { return os << c.name; }
};

class BearerHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BearerHeaderTest, AdmitsOnlyTheToken) {
  const BearerAuth auth(std::string("s3cret"));
  EXPECT_EQ(auth.Admits(WithAuthorization(GetParam().header)), GetParam().admitted);
}

// The scheme matches in any case and several blanks may follow it, but the token must match
// exactly: "s3creT", "s3cre" and "s3cret2" are all refused.
INSTANTIATE_TEST_SUITE_P(
    Headers, BearerHeaderTest,
    ::testing::Values(HeaderCase{"Right", "Bearer s3cret", true}, HeaderCase{"SchemeInAnyCase", "bEARER s3cret", true},
                      HeaderCase{"SeveralBlanks", "Bearer   s3cret", true}, HeaderCase{"Missing", "", false},
                      HeaderCase{"Wrong", "Bearer s3creT", false}, HeaderCase{"Prefix", "Bearer s3cre", false},
                      HeaderCase{"Longer", "Bearer s3cret2", false}, HeaderCase{"NoCredentials", "Bearer ", false},
                      HeaderCase{"NoBlank", "Bearers3cret", false}, HeaderCase{"OtherScheme", "Basic s3cret", false},
                      HeaderCase{"TokenAlone", "s3cret", false}),
    velk::testing::CaseName());

TEST(BearerAuthTest, WithoutATokenEveryRequestIsAdmitted) {
  const BearerAuth open;
  EXPECT_FALSE(open.Enabled());
  EXPECT_TRUE(open.Admits(WithAuthorization("")));
  EXPECT_TRUE(open.Admits(WithAuthorization("Bearer anything")));
  testing::ResponseRecorder w;
  EXPECT_NO_THROW(open.Require(w, WithAuthorization("")));
  EXPECT_EQ(w.HeaderValue("WWW-Authenticate"), "");
}

// Default construction turns the gate off, whereas an empty string turns it on: even "Bearer "
// with nothing after it is then refused.
TEST(BearerAuthTest, AnEmptyTokenAdmitsNobody) {
  const BearerAuth auth(std::string(""));
  EXPECT_TRUE(auth.Enabled());
  EXPECT_FALSE(auth.Admits(WithAuthorization("Bearer ")));
  EXPECT_FALSE(auth.Admits(WithAuthorization("")));
}

TEST(BearerAuthTest, RequireRaises401WithTheChallengeLocatedAtTheCaller) {
  const BearerAuth auth(std::string("s3cret"));
  testing::ResponseRecorder w;
  EXPECT_NO_THROW(auth.Require(w, WithAuthorization("Bearer s3cret")));
  try {
    auth.Require(w, WithAuthorization("Bearer nope"));
    ADD_FAILURE() << "nothing raised";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 401);
    EXPECT_STREQ(e.what(), "missing or invalid bearer token");
    EXPECT_NE(e.where().file.find("bearer_auth_test.cpp"), std::string::npos) << e.where().file;
  }
  // Require puts the challenge on the writer before it raises, and leaves the status untouched at
  // 0.
  EXPECT_EQ(w.HeaderValue("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(w.status, 0) << "the error-reporting step writes the reply";
}

}  // namespace
}  // namespace velk::auth
