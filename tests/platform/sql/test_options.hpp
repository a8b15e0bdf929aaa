#pragma once

#include <string>

#include "platform/sql/connection.hpp"
#include "tests/support/test_database.hpp"

namespace velk::sql {

/// Options for the run's private server, starting in `database`.
inline Options TestOptions(std::string database = "velk") {
  const velk::testing::TestServer& server = velk::testing::TestDatabase();
  Options o;
  o.host = server.host;
  o.port = server.port;
  o.user = server.user;
  o.password = server.password;
  o.database = std::move(database);
  return o;
}

}  // namespace velk::sql
