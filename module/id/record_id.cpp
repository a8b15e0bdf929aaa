#include "module/id/record_id.hpp"

#include "module/errors/errors.hpp"
#include "platform/error/error.hpp"

namespace velk::id {

std::optional<std::uint64_t> ParseRecordID(std::string_view text) {
  // Ten digits hold the largest ID; the length test also keeps the sum below from overflowing.
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxRecordID) return std::nullopt;
  return value;
}

std::uint64_t RecordIDOrNotFound(std::string_view text, std::source_location where) {
  if (const std::optional<std::uint64_t> value = ParseRecordID(text)) return *value;
  throw errors::StatusError(error::Error("record not found"), 404,
                            {where.file_name(), static_cast<unsigned>(where.line())});
}

}  // namespace velk::id
