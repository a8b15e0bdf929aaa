#include "files/file_listing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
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

// The listing's own text, checked against the list of whole records with their storages nested.
void ExpectWritesLikeTheRecords(const FileListing& listing, std::vector<File> files,
                                const std::vector<Storage>& storages) {
  for (File& f : files) {
    f.Storage = Storage{};
    for (const Storage& s : storages)
      if (s.base.ID == f.StorageID) f.Storage = s;  // of several, the last one
  }
  for (const bool indent : {false, true}) {
    json::Writer writer(indent);
    listing.Write(writer, storages);
    EXPECT_EQ(writer.Text(), (indent ? json::EncodeIndented(files) : json::Encode(files)).text) << "indent " << indent;
    EXPECT_FALSE(writer.Failure());
  }
}

// Many records of few storages, interleaved, with one storage missing and one listed twice: each storage's text is
// made once and must land in exactly the records that name it. Enough records to fill several blocks.
TEST(FileListing, StoragesSharedByManyRecordsInterleavedAndMissing) {
  const std::vector<Storage> storages = {MakeStorage(1, "/one/"), MakeStorage(2, "/two/\"quoted\"/"),
                                         MakeStorage(4, "/stale/"), MakeStorage(4, "/four, the last one/")};
  std::vector<File> files;
  FileListing listing;
  for (std::uint64_t id = 1; id <= 3000; ++id) {
    // 3 has no storage row; 0 names none.
    const std::uint64_t storage = std::array<std::uint64_t, 5>{1, 2, 3, 4, 0}[id % 5];
    files.push_back(MakeFile(id, storage, "dir/file-" + std::to_string(id) + ".txt"));
    listing.Add(files.back());
  }
  EXPECT_EQ(listing.StorageKeys(),
            (std::vector<sql::Value>{sql::Value(2u), sql::Value(3u), sql::Value(4u), sql::Value(1u)}));
  EXPECT_TRUE(listing.Encodable(storages));
  ExpectWritesLikeTheRecords(listing, files, storages);
}

// The numbers are kept as differences to the record before: values far apart, falling, at their limits and
// negative must come back as they went in. A path longer than a block gets a block of its own.
TEST(FileListing, ValuesAtTheirLimitsComeBackExactly) {
  std::vector<File> files;
  files.push_back(MakeFile(UINT64_MAX, UINT64_MAX, std::string(300'000, 'q')));
  files.push_back(MakeFile(1, 7, "\u2028 \xE2\x80\xA8 \xFF"));
  files.back().FileType = INT64_MIN;
  files.back().base.CreatedAt = time::Time::FromUnix(-62'135'596'800, 999'999'999, -3600);
  files.back().base.UpdatedAt = time::Time::FromUnix(253'402'300'799, 1, 0);
  files.push_back(MakeFile(9'000'000'000'000'000'000u, 1, "z"));
  files.back().FileType = INT64_MAX;
  files.back().base.CreatedAt = time::Time{};
  files.back().base.DeletedAt = time::Time::FromUnix(1'700'000'000, 5, 19800);
  files.push_back(MakeFile(3, 1, ""));
  FileListing listing;
  for (const File& f : files) listing.Add(f);
  EXPECT_EQ(listing.LastID(), 3u);
  ExpectWritesLikeTheRecords(listing, files, {MakeStorage(1, "/one/"), MakeStorage(UINT64_MAX, "/max/")});
}

// Dropping the record beyond a page forgets what it alone brought: its storage key, its block, an unwritable time.
TEST(FileListing, DropLastForgetsWhatTheLastRecordBrought) {
  FileListing listing;
  std::vector<File> files = {MakeFile(10, 1, "a"), MakeFile(11, 2, "b")};
  for (const File& f : files) listing.Add(f);
  File beyond = MakeFile(12, 8, std::string(70'000, 'x'));  // a new storage, and too long for the open block
  beyond.base.UpdatedAt = time::Time::FromUnix(253'402'300'800, 0, 0);
  listing.Add(beyond);
  EXPECT_FALSE(listing.Encodable({}));
  listing.DropLast();
  EXPECT_EQ(listing.Size(), 2u);
  EXPECT_EQ(listing.LastID(), 11u);
  EXPECT_EQ(listing.StorageKeys(), (std::vector<sql::Value>{sql::Value(1u), sql::Value(2u)}));
  EXPECT_TRUE(listing.Encodable({}));
  // Records added after the drop follow the kept ones, not the dropped one.
  files.push_back(MakeFile(13, 2, "c"));
  listing.Add(files.back());
  ExpectWritesLikeTheRecords(listing, files, {MakeStorage(2, "/two/")});
}

// Small storage IDs and large ones are looked up in different ways: a dropped record forgets its storage in either,
// and a later record that names it again puts it after the storages named meanwhile.
TEST(FileListing, DropLastForgetsSmallAndLargeStorageIDs) {
  for (const std::uint64_t dropped : {std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{1} << 40}) {
    FileListing listing;
    std::vector<File> files = {MakeFile(10, 1, "a"), MakeFile(11, 200, "b")};
    for (const File& f : files) listing.Add(f);
    listing.Add(MakeFile(12, dropped, "gone"));
    listing.DropLast();
    EXPECT_EQ(listing.StorageKeys(), (std::vector<sql::Value>{sql::Value(1u), sql::Value(200u)})) << dropped;
    files.push_back(MakeFile(13, 0, "none"));
    files.push_back(MakeFile(14, dropped, "back"));
    files.push_back(MakeFile(15, 1, "c"));
    for (std::size_t i = 2; i < files.size(); ++i) listing.Add(files[i]);
    EXPECT_EQ(listing.StorageKeys(), (std::vector<sql::Value>{sql::Value(1u), sql::Value(200u), sql::Value(dropped)}))
        << dropped;
    ExpectWritesLikeTheRecords(listing, files, {MakeStorage(dropped, "/d/"), MakeStorage(200, "/big/")});
  }
}

// Written deep inside another document, the keys with their indentation outgrow the short literals.
TEST(FileListing, WrittenDeepInsideAnotherDocument) {
  FileListing listing;
  std::vector<File> files = {MakeFile(1, 2, "a"), MakeFile(2, 2, "b")};
  for (const File& f : files) listing.Add(f);
  const std::vector<Storage> storages = {MakeStorage(2, "/two/")};
  for (File& f : files) f.Storage = storages[0];
  for (const std::size_t depth : {std::size_t{0}, std::size_t{29}, std::size_t{64}}) {
    json::Writer written = json::Writer::Nested(true, depth);
    listing.Write(written, storages);
    json::Writer expected = json::Writer::Nested(true, depth);
    json::WriteValue(expected, files);
    EXPECT_EQ(written.Text(), expected.Text()) << "depth " << depth;
  }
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
