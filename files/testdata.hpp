#pragma once

#include <array>
#include <string>

#include "files/records.hpp"
#include "module/route/method_table.hpp"
#include "platform/http/handler.hpp"

namespace velk::orm {
class DB;
}

namespace velk::files {

/// Seeds the catalogue with one storage and one file so the service can be tried out.
class TestData {
 public:
  /// Seeds through `db` a storage at `storage_path`; its reply is indented when `indent` (the configuration's Debug).
  TestData(orm::DB& db, std::string storage_path, bool indent = false)
      : db_(db), storage_path_(std::move(storage_path)), indent_(indent) {}

  /// GET /mock/files: seeds, then answers "done".
  void mockFiles(http::ResponseWriter& w, http::Request& r) const;
  /// The methods of "/mock/files": seeding writes rows, so it needs the token too.
  static const std::array<route::Method<TestData>, 1> kMockFilesMethods;
  /// Adds a storage at the module's root and the file "test.txt" in it; raises on failure.
  void createTestData() const;

 private:
  orm::DB& db_;
  std::string storage_path_;
  bool indent_;
};

/// The storage as a literal of itself, for the log: &files.Storage{RecordBase:files.RecordBase{ID:0x1, ...}, ...}.
std::string DescribeStorage(const Storage& storage);

}  // namespace velk::files
