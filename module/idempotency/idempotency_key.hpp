#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::idempotency {

/// The most characters a key may have (inside its quotes).
inline constexpr std::size_t kMaxKeyLength = 255;

/// The key an `Idempotency-Key` field value names: a Structured Field String (`"…"`, with `\"` and `\\` as its
/// only escapes) or the same characters bare, 1 to kMaxKeyLength of them, visible ASCII and spaces (no space in
/// the bare form). nullopt when the value is not such a key.
std::optional<std::string> ParseKey(std::string_view field_value);

}  // namespace velk::idempotency
