/*
 * Seeds one storage and one file inside it on a request to the mock route. The storage is inserted
 * and logged as a Go-style literal before the file, which takes its ID. A failed insert raises, so
 * "done" goes out only after both succeed.
 */
#include "files/testdata.hpp"

#include <cstdio>

#include "module/errors/errors.hpp"
#include "module/repository/json_resp.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/orm/db.hpp"

namespace velk::files {

namespace {

std::string DescribeTime(const time::Time& t) {
  std::string out = "velk.Time(";
  if (!json::AppendTime(out, t)) out += "out of range";
  out += ')';
  return out;
}

}  // namespace

std::string DescribeStorage(const Storage& storage) {
  char id[32];
  // A 64-bit ID needs at most 19 bytes here: "0x", 16 hex digits and the final NUL. ID 26 prints
  // as 0x1a.
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(storage.base.ID));
  std::string out = "&files.Storage{RecordBase:files.RecordBase{ID:";
  out += id;
  out += ", CreatedAt:";
  out += DescribeTime(storage.base.CreatedAt);
  out += ", UpdatedAt:";
  out += DescribeTime(storage.base.UpdatedAt);
  out += ", DeletedAt:";
  // A set time is shown as a pointer with "&"; a storage that is not deleted shows a typed nil
  // instead.
  if (storage.base.DeletedAt) {
    out += '&';
    out += DescribeTime(*storage.base.DeletedAt);
  } else {
    out += "(*velk.Time)(nil)";
  }
  out += "}, AbsolutePath:";
  json::AppendQuoted(out, storage.AbsolutePath);
  out += '}';
  return out;
}

void TestData::createTestData() const {
  Storage storage;
  storage.AbsolutePath = storage_path_;
  errors::HandleError(errors::ErrDatabase, db_.Create(storage));
  log::Standard().Print(DescribeStorage(storage));

  File file;
  file.RelativePath = "test.txt";
  file.FileType = filetype_text;
  file.StorageID = storage.base.ID;
  file.Storage = storage;
  errors::HandleError(errors::ErrDatabase, db_.Create(file));
}

const std::array<route::Method<TestData>, 1> TestData::kMockFilesMethods = {{
    {"GET", &TestData::mockFiles, true},
}};

void TestData::mockFiles(http::ResponseWriter& w, http::Request&) const {
  createTestData();
  repository::JSONResp(w, "done", indent_);
}

}  // namespace velk::files
