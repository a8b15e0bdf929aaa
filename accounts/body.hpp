#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::accounts {

/// The request body as a JSON object; anything else raises 400.
boost::json::object ReadObject(std::string_view body);

/// The text field `key`: nullopt when absent; 400 when present but not text.
std::optional<std::string> TextField(const boost::json::object& o, std::string_view key);

/// The field "Storages": absent (nullopt), null (every storage: an engaged nullopt), or a list of IDs; 400 else.
std::optional<std::optional<std::vector<std::uint64_t>>> StoragesField(const boost::json::object& o);

}  // namespace velk::accounts
