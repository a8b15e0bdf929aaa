#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media/decoder.hpp"
#include "platform/error/result.hpp"

// How facts and thumbnail jobs and their outcomes travel between the service and a decoder worker, inside the
// worker protocol's job arguments and reply payloads. The service's parsers are strict: a worker may be hostile.
namespace velk::media {

/// The job kinds a decoder worker answers.
enum class DecodeJobKind : std::uint32_t { kFacts = 1, kThumbnail = 2 };

/// The longest text fact accepted from a worker.
inline constexpr std::size_t kMaxFactTextBytes = 1024;

/// A thumbnail job's parameters.
struct ThumbnailJob {
  std::int64_t file_type = 0;
  int longest_edge = 0;
  ThumbnailFormat format = ThumbnailFormat::kWebp;
};

std::string EncodeFactsJob(std::int64_t file_type);
error::Result<std::int64_t> ParseFactsJob(std::string_view arguments);
std::string EncodeThumbnailJob(const ThumbnailJob& job);
error::Result<ThumbnailJob> ParseThumbnailJob(std::string_view arguments);

/// The reply code of a decode status the worker sends (never kWorkerFailed), and back.
std::uint8_t StatusCode(DecodeStatus status);
error::Result<DecodeStatus> ParseStatusCode(std::uint8_t code);

/// Every field of `facts`, in order, each with a byte that says whether it is there.
std::string EncodeFacts(const Facts& facts);
/// The facts in `payload`, refused unless each is well formed (in range, finite, valid UTF-8 within its bound) and
/// nothing follows them.
error::Result<Facts> ParseFacts(std::string_view payload);

/// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

/// A thumbnail's size, then its bytes.
std::string EncodeThumbnail(const ThumbnailOutcome& thumbnail);
/// The thumbnail in `payload`; its size must be positive and at most `longest_edge` on its longer side.
error::Result<ThumbnailOutcome> ParseThumbnail(std::string_view payload, int longest_edge);

}  // namespace velk::media
