/*
 * Turns failed operations into exceptions that carry an HTTP status. HandleError returns when the
 * inner error is empty; otherwise it throws a StatusError with a fixed status for two special
 * cases, or a MetaError whose status StatusCodeMapper finds in the table. RaiseStatus bypasses the
 * table for callers that already know their status. Both exception types build their message on
 * construction, so what() only hands out a stored string.
 */
#include "module/errors/errors.hpp"

#include <array>
#include <utility>

namespace velk::errors {

const error::Error ErrUnknown("Unknown error");
const error::Error ErrReadingRequestBody("Error reading request body");
const error::Error ErrDecodingJSON("Error decoding JSON");
const error::Error ErrSendingResponse("Error sending response");
const error::Error ErrEncodingJSON("Error encoding JSON");
const error::Error ErrDatabase("Database error");
const error::Error ErrRetrievingTestData("Error receiving Testdata");
const error::Error ErrParsingInt("Error parsing string to int");
const error::Error ErrReadingFile("Error reading file");

namespace {

// Compared as exact text, so a longer message such as "users: record not found" does not become a
// 404.
constexpr std::string_view kRecordNotFound = "record not found";

struct StatusEntry {
  const error::Error* kind;
  int status;
};

// Pointers to the kinds, so the table needs no dynamic initialisation of its own.
constexpr std::array<StatusEntry, 9> kStatusTable{{
    {&ErrUnknown, 500},
    {&ErrReadingRequestBody, 400},
    {&ErrDecodingJSON, 400},
    {&ErrSendingResponse, 500},
    {&ErrEncodingJSON, 500},
    {&ErrDatabase, 500},
    {&ErrRetrievingTestData, 502},
    {&ErrParsingInt, 500},
    {&ErrReadingFile, 500},
}};

constexpr int kUnmappedStatus = 500;
constexpr int kServiceUnavailable = 503;

std::string JoinMessages(const error::Error& outer, const error::Error& inner) {
  std::string message(outer.Message());
  message += ": ";
  message += inner.Message();
  return message;
}

}  // namespace

int StatusCodeMapper(const error::Error& kind) {
  for (const StatusEntry& entry : kStatusTable) {
    // Nine entries make a linear scan enough; an error that matches none of them falls through to
    // 500.
    if (entry.kind->SameAs(kind)) return entry.status;
  }
  return kUnmappedStatus;
}

// message_ is declared last in the class, so outer_ and inner_ are already filled when
// JoinMessages reads them. The parameters are moved from by then and must not be used there.
MetaError::MetaError(error::Error outerError, error::Error innerError, int httpStatus, RaisedAt where)
    : outer_(std::move(outerError)),
      inner_(std::move(innerError)),
      status_(httpStatus),
      where_(std::move(where)),
      message_(JoinMessages(outer_, inner_)) {}

StatusError::StatusError(error::Error error, int httpStatus, RaisedAt where)
    : error_(std::move(error)), status_(httpStatus), where_(std::move(where)), message_(error_.Message()) {}

MetaError NewMetaError(const error::Error& outerError, const error::Error& innerError, RaisedAt where) {
  // The outer error alone picks the status: ErrDecodingJSON over "bad token" gives 400 and "Error
  // decoding JSON: bad token".
  return MetaError(outerError, innerError, StatusCodeMapper(outerError), std::move(where));
}

void HandleError(const error::Error& outerErr, const error::Error& innerErr, std::source_location where) {
  if (!innerErr) return;
  RaisedAt at{where.file_name(), static_cast<unsigned>(where.line())};
  // Both conditions must hold. The same inner text under ErrReadingFile goes on to the checks
  // below and, if no timeout, ends as a 500.
  if (outerErr.SameAs(ErrDatabase) && innerErr.Message() == kRecordNotFound) {
    throw StatusError(innerErr, 404, std::move(at));
  }
  // A peer that did not answer in time is unavailable, not broken: the client may try again later. A write whose
  // outcome is unknown is answered the same way, never as a failure that reads as "not done".
  if (innerErr.IsTimeout() || innerErr.IsOutcomeUnknown())
    throw StatusError(innerErr, kServiceUnavailable, std::move(at));
  throw NewMetaError(outerErr, innerErr, std::move(at));
}

void RaiseStatus(int httpStatus, std::string message, std::source_location where) {
  throw StatusError(error::Error(std::move(message)), httpStatus,
                    {where.file_name(), static_cast<unsigned>(where.line())});
}

}  // namespace velk::errors
