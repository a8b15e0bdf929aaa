#pragma once

#include <string>

#include "platform/log/log.hpp"

namespace velk::mux {
class Router;
}
namespace velk::orm {
class DB;
}

namespace velk::module {

/// What start-up hands every feature module.
struct Config {
  mux::Router* Router = nullptr;  ///< the API sub-router (shared, not owned)
  std::string BasePath;           ///< "/api/v1", the prefix under which Router hangs
  orm::DB* DB = nullptr;          ///< the database connection (shared, not owned)
  bool Debug = false;             ///< indent JSON replies
  log::Logger* Logger = nullptr;  ///< debug output for modules (shared, not owned)
};

/// The process-wide copy of the configuration, written once by start-up before modules register.
extern Config Conf;

}  // namespace velk::module
