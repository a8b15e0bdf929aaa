#include "files/file_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace velk::files {
namespace {

File MakeFile(std::uint64_t id, std::uint64_t storage, std::string path) {
  File f;
  f.base.ID = id;
  f.base.CreatedAt = time::Time::FromUnix(1'500'000'000 + static_cast<std::int64_t>(id), 0, 3600);
  f.base.UpdatedAt = time::Time::FromUnix(1'600'000'000, 250'000'000, 0);
  if (id == 3) f.base.DeletedAt = time::Time::FromUnix(1'700'000'000, 0, -18000);
  f.StorageID = storage;
  f.RelativePath = std::move(path);
  f.FileType = static_cast<std::int64_t>(id % 4);
  return f;
}

Storage MakeStorage(std::uint64_t id, std::string root) {
  Storage s;
  s.base.ID = id;
  s.base.CreatedAt = time::Time::FromUnix(1'400'000'000, 0, 7200);
  s.base.UpdatedAt = s.base.CreatedAt;
  s.AbsolutePath = std::move(root);
  return s;
}

// The compact form must write what the list of whole File records, storages nested, writes: same bytes.
TEST(FileListing, WritesTheTextOfTheFileRecordsWithTheirStorages) {
  const std::vector<Storage> storages = {MakeStorage(2, "/a long root path beyond any small-string buffer/"),
                                         MakeStorage(5, "/b/")};
  std::vector<File> files = {MakeFile(1, 2, "x<&>.txt"), MakeFile(2, 0, ""), MakeFile(3, 5, "d\xC3\xB6\n"),
                             MakeFile(4, 9, std::string(300, 'p')), MakeFile(5, 2, "y")};
  FileListing listing;
  for (const File& f : files) listing.Add(f);
  listing.Add(MakeFile(6, 5, "dropped"));
  listing.DropLast();
  EXPECT_EQ(listing.Size(), 5u);
  EXPECT_EQ(listing.LastID(), 5u);
  EXPECT_EQ(listing.StorageKeys(), (std::vector<sql::Value>{sql::Value(2u), sql::Value(5u), sql::Value(9u)}));

  files[0].Storage = storages[0];
  files[2].Storage = storages[1];
  files[4].Storage = storages[0];
  for (const bool indent : {false, true}) {
    json::Writer writer(indent);
    listing.Write(writer, storages);
    EXPECT_EQ(writer.Text(), (indent ? json::EncodeIndented(files) : json::Encode(files)).text);
  }
  EXPECT_TRUE(listing.Encodable(storages));
}

TEST(FileListing, EmptyListingIsAnEmptyArray) {
  json::Writer writer(true);
  FileListing().Write(writer, {});
  EXPECT_EQ(writer.Text(), "[]");
}

TEST(FileListing, ATimeOutsideTheWritableYearsIsFoundInRecordsAndStorages) {
  FileListing listing;
  listing.Add(MakeFile(1, 2, "a"));
  std::vector<Storage> storages = {MakeStorage(2, "/a/")};
  EXPECT_TRUE(listing.Encodable(storages));
  storages[0].base.UpdatedAt = time::Time::FromUnix(253'402'300'800, 0, 0);  // 10000-01-01
  EXPECT_FALSE(listing.Encodable(storages));
  File late = MakeFile(2, 0, "b");
  late.base.DeletedAt = time::Time::FromUnix(-62'167'219'201, 0, 0);  // before the year 0
  listing.Add(late);
  EXPECT_FALSE(listing.Encodable({}));
}

}  // namespace
}  // namespace velk::files
