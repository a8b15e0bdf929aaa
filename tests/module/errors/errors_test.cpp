/*
 * Pins down how an error kind and an inner error become an exception with an HTTP status. The
 * kinds are first checked against their text and mapped status. HandleError is then driven through
 * Raise, which catches either exception type and flattens it into an Outcome that one
 * parameterised test can compare. An inner error that holds nothing makes HandleError return; a
 * time-out raises a StatusError with 503, a missing database record one with 404, and the other
 * cases raise a MetaError with the status of the kind.
 */
#include "module/errors/errors.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "tests/support/case_name.hpp"

namespace velk::errors {
namespace {

struct KindCase {
  std::string name;
  const error::Error* kind;
  std::string text;
  int status;

  friend std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }
};

class CatalogueTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(CatalogueTest, TextAndStatus) {
  EXPECT_EQ(GetParam().kind->Message(), GetParam().text);
  EXPECT_EQ(StatusCodeMapper(*GetParam().kind), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CatalogueTest,
    ::testing::Values(KindCase{"Unknown", &ErrUnknown, "Unknown error", 500},
                      KindCase{"ReadingRequestBody", &ErrReadingRequestBody, "Error reading request body", 400},
                      KindCase{"DecodingJSON", &ErrDecodingJSON, "Error decoding JSON", 400},
                      KindCase{"SendingResponse", &ErrSendingResponse, "Error sending response", 500},
                      KindCase{"EncodingJSON", &ErrEncodingJSON, "Error encoding JSON", 500},
                      KindCase{"Database", &ErrDatabase, "Database error", 500},
                      KindCase{"RetrievingTestData", &ErrRetrievingTestData, "Error receiving Testdata", 502},
                      KindCase{"ParsingInt", &ErrParsingInt, "Error parsing string to int", 500},
                      KindCase{"ReadingFile", &ErrReadingFile, "Error reading file", 500}),
    velk::testing::CaseName());

// The text of a kind is not enough: a fresh Error reading "Error receiving Testdata" gets the
// default 500, not the 502 of ErrRetrievingTestData. The no-error value maps to 500 as well.
TEST(StatusCodeMapperTest, KindsAreToldApartByIdentity) {
  EXPECT_EQ(StatusCodeMapper(error::Error("Error receiving Testdata")), 500);
  EXPECT_EQ(StatusCodeMapper(error::Error("Error decoding JSON")), 500);
  EXPECT_EQ(StatusCodeMapper(error::Error()), 500);
  const error::Error copy = ErrRetrievingTestData;  // a copy is the same object
  EXPECT_EQ(StatusCodeMapper(copy), 502);
}

// A default-constructed Error means that nothing failed, so HandleError returns and a caller may
// pass it a result without testing it first.
TEST(HandleErrorTest, NoErrorReturns) {
  for (const error::Error* kind : {&ErrDatabase, &ErrReadingFile, &ErrUnknown}) {
    EXPECT_NO_THROW(HandleError(*kind, error::Error()));
  }
}

// What HandleError raised, and the line of the call that raised it.
struct Outcome {
  // Tells which exception was caught: true for StatusError, false for MetaError. It also stays
  // false when nothing was raised, but Raise has then already failed the test.
  bool status_error = false;
  int status = 0;
  std::string message;
  RaisedAt where;
  unsigned call_line = 0;
  // Raise fills this from a MetaError only; for a StatusError it stays the no-error value.
  error::Error outer;
  error::Error inner;
};

Outcome Raise(const error::Error& kind, const error::Error& inner) {
  Outcome out;
  try {
    // The location recorded is that of the HandleError call, so the call must stay directly below
    // this line; anything put between them makes the + 1 wrong.
    out.call_line = std::source_location::current().line() + 1;  // the next line
    HandleError(kind, inner);
    ADD_FAILURE() << "HandleError returned for " << inner.Message();
  } catch (const StatusError& e) {
    // The braces build a complete new Outcome before the assignment replaces the old one, so
    // out.call_line is still the value stored before the call.
    out = {true, e.httpStatus(), e.what(), e.where(), out.call_line, error::Error(), e.error()};
  } catch (const MetaError& e) {
    out = {false, e.httpStatus(), e.what(), e.where(), out.call_line, e.outerError(), e.innerError()};
  }
  return out;
}

struct RaiseCase {
  std::string name;
  // Held by value, which is enough because a copy keeps its identity: ErrDatabase copied here
  // still turns "record not found" into a 404.
  error::Error kind;
  std::string inner;
  bool status_error;
  int status;
  std::string message;
  bool timed_out = false;  // the inner error is made by error::Error::TimedOut

  friend std::ostream& operator<<(std::ostream& os, const RaiseCase& c) { return os << c.name; }
};

class HandleErrorRaiseTest : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(HandleErrorRaiseTest, RaisesTheRightRecord) {
  const RaiseCase& c = GetParam();
  const error::Error inner = c.timed_out ? error::Error::TimedOut(c.inner) : error::Error(c.inner);
  const Outcome out = Raise(c.kind, inner);
  EXPECT_EQ(out.status_error, c.status_error);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.message, c.message);
  EXPECT_TRUE(out.inner.SameAs(inner));
  // Only a MetaError carries the kind along, so there is no outer error to compare after a
  // StatusError.
  if (!c.status_error) {
    EXPECT_TRUE(out.outer.SameAs(c.kind));
  }
  EXPECT_EQ(out.where.file, std::source_location::current().file_name());
  EXPECT_EQ(out.where.line, out.call_line);
}

// A 404 needs both ErrDatabase and the exact text "record not found"; a capital R, a trailing stop
// or ErrReadingFile falls back to the status of the kind. StatusError cases show the inner text
// alone, while MetaError cases join kind and inner text with ": ". An inner error with empty text
// still counts as an error, and the separator stays: "Error encoding JSON: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleErrorRaiseTest,
    ::testing::Values(
        RaiseCase{"NotFound", ErrDatabase, "record not found", true, 404, "record not found"},
        RaiseCase{"CapitalR", ErrDatabase, "Record not found", false, 500, "Database error: Record not found"},
        RaiseCase{"TrailingStop", ErrDatabase, "record not found.", false, 500, "Database error: record not found."},
        RaiseCase{"OtherDatabaseFailure", ErrDatabase, "Error 1146: Table 'velk.files' doesn't exist", false, 500,
                  "Database error: Error 1146: Table 'velk.files' doesn't exist"},
        RaiseCase{"NotFoundWhileReadingFile", ErrReadingFile, "record not found", false, 500,
                  "Error reading file: record not found"},
        RaiseCase{"TestData", ErrRetrievingTestData, "no route", false, 502, "Error receiving Testdata: no route"},
        RaiseCase{"DecodingJSON", ErrDecodingJSON, "unexpected end", false, 400, "Error decoding JSON: unexpected end"},
        RaiseCase{"EmptyInnerMessage", ErrEncodingJSON, "", false, 500, "Error encoding JSON: "},
        // Same text as the kind, but another object: not ErrDatabase, so no 404.
        RaiseCase{"LookalikeKind", error::Error("Database error"), "record not found", false, 500,
                  "Database error: record not found"},
        RaiseCase{"DatabaseTimedOut", ErrDatabase, "database did not answer within 10 s", true, 503,
                  "database did not answer within 10 s", true},
        RaiseCase{"TimedOutWhileReadingFile", ErrReadingFile, "no answer within 1 s", true, 503, "no answer within 1 s",
                  true},
        // The text alone does not make a time-out: only the kind of error does.
        RaiseCase{"TimeoutTextWithoutTheKind", ErrDatabase, "database did not answer within 10 s", false, 500,
                  "Database error: database did not answer within 10 s"}),
    velk::testing::CaseName());

// NewMetaError returns the record instead of raising it, and a location passed in comes back
// unchanged.
TEST(NewMetaErrorTest, TakesTheMappedStatusAndJoinsMessages) {
  const error::Error inner("disk gone");
  const MetaError e = NewMetaError(ErrReadingRequestBody, inner, {"x.cpp", 3});
  EXPECT_EQ(e.httpStatus(), 400);
  EXPECT_STREQ(e.what(), "Error reading request body: disk gone");
  EXPECT_TRUE(e.outerError().SameAs(ErrReadingRequestBody));
  EXPECT_TRUE(e.innerError().SameAs(inner));
  EXPECT_EQ(e.where().file, "x.cpp");
  EXPECT_EQ(e.where().line, 3u);
}

}  // namespace
}  // namespace velk::errors
