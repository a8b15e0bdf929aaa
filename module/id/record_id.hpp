#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

namespace velk::id {

/// The largest record ID: the key columns are `int unsigned`.
inline constexpr std::uint64_t kMaxRecordID = 4294967295u;

/// The ID `text` names when it is canonical decimal from 1 to kMaxRecordID (digits only: no sign, no leading zero,
/// no blank); nullopt for any other text.
std::optional<std::uint64_t> ParseRecordID(std::string_view text);

/// ParseRecordID of a path variable; any text that names no record raises the not-found reply (a StatusError 404
/// "record not found") at `where`, before a statement could be sent.
std::uint64_t RecordIDOrNotFound(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace velk::id
