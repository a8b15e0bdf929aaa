/*
 * Rethrows the exception in flight and lets the first matching catch clause pick its kind and
 * text.
 */
#include "platform/error/in_flight.hpp"

#include <cxxabi.h>

#include <exception>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/error/forced_unwind.hpp"

namespace velk::error {

InFlight ClassifyInFlight() {
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const ForcedUnwind&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // The text is copied, so it outlives the exception object.
    return {InFlightKind::kText, e.what()};
  } catch (const Error& e) {
    return {InFlightKind::kText, std::string(e.Message())};
  } catch (const std::string& text) {
    return {InFlightKind::kText, text};
  } catch (std::string_view text) {
    return {InFlightKind::kText, std::string(text)};
  } catch (const char* text) {
    // Checked first, since building a std::string from a null pointer is undefined.
    if (text == nullptr) return {InFlightKind::kNullText, {}};
    return {InFlightKind::kText, text};
  } catch (int v) {
    // Catch clauses apply no integer conversions, so each width and signedness needs its own.
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (long v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (long long v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (unsigned v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (unsigned long v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (unsigned long long v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (short v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (unsigned short v) {
    return {InFlightKind::kNumber, std::to_string(v)};
  } catch (...) {
    // A thrown bool or char lands here too, not among the numbers.
    return {InFlightKind::kOther, {}};
  }
}

}  // namespace velk::error
