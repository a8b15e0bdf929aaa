#pragma once

#include "platform/error/error.hpp"

namespace velk::sql {
class Pool;
}  // namespace velk::sql

namespace velk::files {

/// Sets up what backs the listing's q= and the folders route, on a database whose `files` table exists: the table
/// of name pieces (three characters of each record's file name), the triggers that keep it in step with `files`
/// whoever writes the rows, its filling for records written before it, and the index on (storage, path). Safe to
/// run again, and by several instances at once.
error::Error MigrateListIndexes(sql::Pool& pool);

}  // namespace velk::files
