/*
 * Checks that ClassifyInFlight, called from inside a catch-all, tells the kind and text of the
 * exception being handled. Each row raises one value through Classified, which catches it and
 * returns the classification. A coroutine's forced unwind is the exception to this: it is thrown
 * on instead of being classified.
 */
#include "platform/error/in_flight.hpp"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/error/forced_unwind.hpp"
#include "tests/support/case_name.hpp"

namespace velk::error {
namespace {

// Thrown as a type that carries neither text nor a number.
struct NoText {};

struct InFlightCase {
  std::string name;
  std::function<void()> raise;
  InFlightKind kind;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes.
void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

InFlight Classified(const std::function<void()>& raise) {
  try {
    raise();
  } catch (...) {
    // Has to be called within the handler, because the exception is the current one only until the
    // handler ends.
    return ClassifyInFlight();
  }
  // Reached only when raise returned normally.
  ADD_FAILURE() << "nothing was raised";
  return {};
}

class ClassifyInFlightTest : public ::testing::TestWithParam<InFlightCase> {};

TEST_P(ClassifyInFlightTest, NamesTheKindAndText) {
  const InFlight got = Classified(GetParam().raise);
  EXPECT_EQ(got.kind, GetParam().kind);
  EXPECT_EQ(got.text, GetParam().text);
}

// 18446744073709551615 is the largest unsigned 64-bit value and would come out as -1 if it passed
// through a signed type. A null C string has a kind of its own, and a double counts as kOther, not
// as a number.
INSTANTIATE_TEST_SUITE_P(
    Values, ClassifyInFlightTest,
    ::testing::Values(
        InFlightCase{"StdException", [] { throw std::runtime_error("boom"); }, InFlightKind::kText, "boom"},
        InFlightCase{"ErrorValue", [] { throw Error("bare error"); }, InFlightKind::kText, "bare error"},
        InFlightCase{"String", [] { throw std::string("text"); }, InFlightKind::kText, "text"},
        InFlightCase{"StringView", [] { throw std::string_view("view"); }, InFlightKind::kText, "view"},
        InFlightCase{"CString", [] { throw "c text"; }, InFlightKind::kText, "c text"},
        InFlightCase{"NullCString", [] { throw static_cast<const char*>(nullptr); }, InFlightKind::kNullText, ""},
        InFlightCase{"Int", [] { throw -42; }, InFlightKind::kNumber, "-42"},
        InFlightCase{"UnsignedLongLong", [] { throw 18446744073709551615ULL; }, InFlightKind::kNumber,
                     "18446744073709551615"},
        InFlightCase{"UnsignedShort", [] { throw static_cast<unsigned short>(65535); }, InFlightKind::kNumber, "65535"},
        InFlightCase{"Double", [] { throw 1.5; }, InFlightKind::kOther, ""},
        InFlightCase{"ValueWithoutText", [] { throw NoText{}; }, InFlightKind::kOther, ""}),
    velk::testing::CaseName());

// The unwinding must go on past every catch-all that asks what it is.
TEST(ClassifyInFlight, RethrowsACoroutinesForcedUnwind) {
  // The unwind leaves Classified from within its handler, so the failure line at its end is not
  // reached.
  EXPECT_THROW(Classified([] { throw ForcedUnwind(nullptr); }), ForcedUnwind);
}

}  // namespace
}  // namespace velk::error
