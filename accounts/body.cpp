/*
 * Reads JSON request bodies strictly, turning each malformed shape into a 400 that names the
 * problem. ReadObject parses the whole body first, and the field readers then tell an absent field
 * from a wrong one, so that callers can leave absent fields alone.
 */
#include "accounts/body.hpp"

#include <boost/json/parser.hpp>

#include "module/errors/errors.hpp"

namespace velk::accounts {

boost::json::object ReadObject(std::string_view body) {
  boost::json::parse_options options;
  // Caps nesting, so a deeply nested body ends as a parse error.
  options.max_depth = 8;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  // The parser takes one complete document: an empty body, a cut-off one or text after the closing
  // brace sets ec.
  parser.write(body.data(), body.size(), ec);
  if (ec) errors::RaiseStatus(400, "invalid JSON body");
  boost::json::value document = parser.release();
  if (!document.is_object()) errors::RaiseStatus(400, "the body must be a JSON object");
  return std::move(document.as_object());
}

std::optional<std::string> TextField(const boost::json::object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // A JSON null is not text either, so {"Name": null} raises instead of counting as absent.
  if (!it->value().is_string()) errors::RaiseStatus(400, "invalid " + std::string(key) + ": must be text");
  const auto& text = it->value().as_string();
  return std::string(text.data(), text.size());
}

std::optional<std::optional<std::vector<std::uint64_t>>> StoragesField(const boost::json::object& o) {
  const auto it = o.find("Storages");
  if (it == o.end()) return std::nullopt;
  // The inner type is spelled out on purpose: returning std::nullopt here would mean "absent"
  // instead of "every storage".
  if (it->value().is_null()) return std::optional<std::vector<std::uint64_t>>();
  if (!it->value().is_array()) errors::RaiseStatus(400, "invalid Storages: must be a list of storage IDs or null");
  std::vector<std::uint64_t> ids;
  for (const auto& item : it->value().as_array()) {
    // Boost.JSON stores a number such as 7 as int64 and uses uint64 only beyond that range. Zero,
    // negatives, fractions and other types leave id at 0 and are refused below.
    std::uint64_t id = 0;
    if (item.is_uint64())
      id = item.as_uint64();
    else if (item.is_int64() && item.as_int64() > 0)
      id = static_cast<std::uint64_t>(item.as_int64());
    if (id == 0 || id > 4294967295u) errors::RaiseStatus(400, "invalid Storages: IDs run from 1 to 4294967295");
    ids.push_back(id);
  }
  // An empty list stays an empty list, distinct from null; order and duplicates are kept.
  return std::optional<std::vector<std::uint64_t>>(std::move(ids));
}

}  // namespace velk::accounts
