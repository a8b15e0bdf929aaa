// Health and metrics through the whole front door, in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The service runs inside the test process, so tests can change its state through service_ and
// database_ between two requests.
class Operations : public ServiceFixture {};

TEST_F(Operations, HealthAnswersOkThenShuttingDown) {
  auto ok = GetPath("/api/v1/health");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok->Header("Cache-Control"), "no-store");

  // Changes what the health route answers but stops nothing: the next request is still accepted
  // and gets its 503.
  service_->Health().MarkShuttingDown();
  auto stopping = GetPath("/api/v1/health");
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(stopping->status, 503);
  EXPECT_EQ(stopping->body, "{\"status\":\"shutting down\"}\n");
}

TEST_F(Operations, HealthReportsAnUnreachableDatabaseWithinTheLimit) {
  // A closed pool fails every borrow, as a database that went away does.
  database_->Pool().Close();
  // Started after the pool is closed, so the limit covers the whole round trip of a failing health
  // check.
  const auto started = std::chrono::steady_clock::now();
  auto reply = GetPath("/api/v1/health");
  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "{\"status\":\"database unavailable: sql: database is closed\"}\n");
}

TEST_F(Operations, MetricsLabelRequestsByRouteTemplateNeverByPath) {
  for (const char* target :
       {"/api/v1/files/1", "/api/v1/files/2", "/api/v1/files/77/file", "/no/such/path", "/api/v1/files/1?x=1"})
    ASSERT_TRUE(GetPath(target).has_value()) << target;
  auto reply = GetPath("/api/v1/metrics");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  const std::string& text = reply->body;
  // The three are files/1, files/2 and files/1?x=1: ids collapse into the template and the query
  // string is left out of the label.
  EXPECT_THAT(
      text, HasSubstr("velk_http_requests_total{method=\"GET\",route=\"/api/v1/files/{fileID}\",status=\"404\"} 3\n"));
  EXPECT_THAT(
      text,
      HasSubstr("velk_http_requests_total{method=\"GET\",route=\"/api/v1/files/{fileID}/file\",status=\"404\"} 1\n"));
  // Paths that match no route share one label, so requests for made-up paths cannot add new
  // series.
  EXPECT_THAT(text, HasSubstr("velk_http_requests_total{method=\"GET\",route=\"unmatched\",status=\"404\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("velk_http_request_duration_seconds_count{route=\"/api/v1/files/{fileID}\"} 3\n"));
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count of 3 above.
  EXPECT_THAT(text,
              HasSubstr("velk_http_request_duration_seconds_bucket{route=\"/api/v1/files/{fileID}\",le=\"+Inf\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("velk_db_pool_connections_open "));
  EXPECT_THAT(text, HasSubstr("velk_db_errors_total{kind=\"server\"} 0\n"));
  // The closing quote matters: it looks for a label value that ends in a real id.
  EXPECT_THAT(text, Not(HasSubstr("/api/v1/files/1\"")));
  EXPECT_THAT(text, Not(HasSubstr("/no/such/path")));
}

// Method names are case-sensitive, so "get" is as unknown as "BREW". All three requests end up in
// one series with the value 3, which keeps clients from creating labels of their own.
TEST_F(Operations, MethodsOutsideTheKnownSetShareOneLabel) {
  for (const char* method : {"BREW", "get", "PROPFIND"})
    ASSERT_TRUE(Request(std::string(method) + " /api/v1/test HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto reply = GetPath("/api/v1/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->body,
              HasSubstr("velk_http_requests_total{method=\"other\",route=\"/api/v1/test\",status=\"405\"} 3\n"));
  EXPECT_THAT(reply->body, Not(HasSubstr("BREW")));
}

}  // namespace
}  // namespace velk::testing
