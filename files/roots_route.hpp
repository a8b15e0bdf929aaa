#pragma once

#include <array>
#include <string>
#include <vector>

#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"

namespace velk::files {

/// Says inside which directories storages may be created, so a form can offer them (read-only).
class RootHandlers {
 public:
  /// `roots`: the resolved storage roots, each with one trailing "/".
  RootHandlers(std::vector<std::string> roots, bool indent) : roots_(std::move(roots)), indent_(indent) {}

  /// GET: the roots as a JSON array of strings, in the order configured.
  void storageRoots(http::ResponseWriter& w, http::Request& r) const;

  static const std::array<route::Method<RootHandlers>, 1> kStorageRootsMethods;

 private:
  void ListRoots(http::ResponseWriter& w, http::Request& r) const;

  std::vector<std::string> roots_;
  bool indent_;
};

}  // namespace velk::files
