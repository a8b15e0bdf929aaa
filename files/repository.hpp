#pragma once

#include "files/records.hpp"
#include "platform/http/handler.hpp"

#include <string>

namespace velk::orm {
class DB;
}

namespace velk::files {

/// The handlers of the file catalogue. Holds references to the module's database for the life of the process.
class Repository {
 public:
  explicit Repository(orm::DB& db) : db_(db) {}

  /// "/files": the listing for GET; POST and PUT are answered by the record operations.
  void filesIndex(http::ResponseWriter& w, http::Request& r) const;
  /// "/files/{fileID}": GET, PATCH and DELETE of one record.
  void filesSingle(http::ResponseWriter& w, http::Request& r) const;
  /// "/files/{fileID}/file": the file's raw bytes from disk.
  void filesRaw(http::ResponseWriter& w, http::Request& r) const;
  /// Every live file record with its storage, as JSON.
  void getFiles(http::ResponseWriter& w, http::Request& r) const;

 private:
  orm::DB& db_;
};

}  // namespace velk::files
