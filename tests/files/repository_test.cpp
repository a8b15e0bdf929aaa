/*
 * Checks how the file handlers judge the record ID before they touch the database. Each test
 * passes an ID as an already decoded path variable straight to filesSingle, with no routing in
 * between, and compares the status of the error raised. The parameterized cases are malformed or
 * out of range and must end as 404 for each method tried, while well-formed IDs must get as far as
 * the connection and fail there.
 */
#include "files/repository.hpp"

#include <gtest/gtest.h>

#include <string>

#include "module/errors/errors.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::files {
namespace {

struct IdCase {
  const char* name;
  std::string id;  // the decoded path variable
};

// The handlers over a database nobody listens for: a statement sent would fail with a database error (500), so a
// 404 shows that the ID was refused before any statement.
class IdBeforeAnyStatement : public ::testing::TestWithParam<IdCase> {
 protected:
  IdBeforeAnyStatement() : pool_(Unreachable()), db_(pool_), handlers_(db_, "/api/v1") {}

  static sql::Options Unreachable() {
    sql::Options options;
    options.host = "127.0.0.1";
    options.port = 1;
    options.user = "velk";
    return options;
  }

  // The status the handler raised for `method` on record `id`; 0 when it raised nothing.
  int Raised(const std::string& method, const std::string& id, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.body = body;
    r.vars = {{"fileID", id}};
    velk::testing::ResponseRecorder w;
    try {
      handlers_.filesSingle(w, r);
    } catch (const errors::StatusError& e) {
      // A database failure has to arrive as the MetaError caught below: as a StatusError it would
      // fail this message check.
      EXPECT_EQ(e.error().Message(), "record not found") << method;
      return e.httpStatus();
    } catch (const errors::MetaError& e) {
      return e.httpStatus();
    }
    return 0;
  }

  // Members are built in declaration order, which matters here: db_ takes pool_, and handlers_
  // takes db_.
  sql::Pool pool_;
  orm::DB db_;
  FileHandlers handlers_;
};

TEST_P(IdBeforeAnyStatement, IsNotFoundWithoutAStatement) {
  EXPECT_EQ(Raised("GET", GetParam().id), 404);
  EXPECT_EQ(Raised("PATCH", GetParam().id, R"({"FileType": 1})"), 404);
  // A patch that changes nothing must still be refused for its ID, not pass as a no-op.
  EXPECT_EQ(Raised("PATCH", GetParam().id, "{}"), 404);
  EXPECT_EQ(Raised("DELETE", GetParam().id), 404);
}

TEST_F(IdBeforeAnyStatement, AWellFormedIDReachesTheDatabase) {
  EXPECT_EQ(Raised("GET", "2"), 500);
  // 4294967295 is 2^32 - 1, the largest ID let through; one more is refused as
  // "beyond_the_column".
  EXPECT_EQ(Raised("PATCH", "4294967295", R"({"FileType": 1})"), 500);
  EXPECT_EQ(Raised("DELETE", "2"), 500);
}

// The explicit length 2 keeps the NUL in "trailing_nul"; without it the string would end at "1", a
// well-formed ID.
INSTANTIATE_TEST_SUITE_P(Cases, IdBeforeAnyStatement,
                         ::testing::Values(IdCase{"trailing_letters", "7abc"}, IdCase{"exponent", "2e0"},
                                           IdCase{"leading_zero", "01"}, IdCase{"plus", "+1"},
                                           IdCase{"leading_blank", " 1"}, IdCase{"trailing_nul", std::string("1\0", 2)},
                                           IdCase{"fraction", "2.0"}, IdCase{"zero", "0"},
                                           IdCase{"beyond_the_column", "4294967296"}, IdCase{"minus", "-1"},
                                           IdCase{"empty", ""}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velk::files
