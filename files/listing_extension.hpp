#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace velk::files {

/// The members added to each record of a listing after its own: for the record `id`, written `depth` containers
/// deep (indented when `indent`), the text from the comma before the first added key to the end of the last value.
/// The view stays valid until the next call.
using ExtraMembers = std::function<std::string_view(std::uint64_t id, bool indent, std::size_t depth)>;

/// What another module adds to the listing's records when the listing's query asks for it.
class ListingExtension {
 public:
  virtual ~ListingExtension() = default;
  /// Whether the still-encoded query `raw_query` asks for the added members.
  virtual bool Wanted(std::string_view raw_query) const = 0;
  /// The query parameter that asks for the added members ("include=media"), carried into the next page's link.
  virtual std::string_view QueryPart() const = 0;
  /// Reads what the records `ids` need before the reply's first byte; raises what the handlers raise.
  virtual ExtraMembers Prepare(const std::vector<std::uint64_t>& ids) const = 0;
};

}  // namespace velk::files
