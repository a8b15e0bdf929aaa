/*
 * Tests how a sync brings a catalogue of file records into step with a directory tree. Each test
 * builds a real temporary tree, syncs it into an in-memory catalogue, changes the tree or the
 * catalogue, and syncs again. A sync hands the known records to a matcher, lets the walk ask that
 * matcher about the files it meets, and turns the result into a plan, which the catalogue applies
 * to itself before returning it. The plans must therefore come in sequence on one catalogue, since
 * each starts from the states and IDs the last one left. Most changes are rows of a table run by
 * one parameterised test; the rest need more syncs, a second directory or a hook during the walk.
 */
#include "files/sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "files/records.hpp"
#include "files/scan.hpp"
#include "tests/support/case_name.hpp"

namespace velk::files {
namespace {

namespace fs = std::filesystem;

// The length is given because the first part starts with a byte outside ASCII and is to be taken
// as exactly 8 bytes; with the 16 zero bytes the content is 24 bytes long.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/velk-sync-XXXXXX";
    // mkdtemp replaces the X characters in the buffer itself, so the pattern has to be a writable
    // string and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_.string() + "'").c_str()); }
  // Callers append relative paths to this by plain concatenation, so the trailing slash is part of
  // the contract. canonical resolves symbolic links, which matters where /tmp is one.
  std::string Root() const { return fs::canonical(path_).string() + "/"; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

  void Write(const std::string& relative, std::string_view bytes = "text") const {
    fs::create_directories((path_ / relative).parent_path());
    // Truncating rewrites an existing file in place, so it keeps its inode while its size and
    // mtime may change. The temporary stream closes at the end of the statement, so the bytes are
    // written out before a later stat or sync.
    std::ofstream(path_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  void Rename(const std::string& from, const std::string& to) const {
    fs::create_directories((path_ / to).parent_path());
    // Keeps the inode, and replaces a file already at `to`; the case with the copy relies on both.
    // For a directory, everything below it moves along.
    fs::rename(path_ / from, path_ / to);
  }
  // Moves the file's mtime by `seconds`, keeping its bytes.
  void Touch(const std::string& relative, int seconds) const {
    struct stat st {};
    ASSERT_EQ(::stat((path_ / relative).c_str(), &st), 0);
    // Only whole seconds shift; the nanoseconds and the access time are put back as they were, so
    // the mtime differs by exactly `seconds`.
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + seconds, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (path_ / relative).c_str(), times, 0), 0);
  }

 private:
  fs::path path_;
};

/// The catalogue as the database would hold it after each plan, kept in memory.
class Catalogue {
 public:
  /// Syncs the whole of `dir` at most `max_new` new records at a time; `during` runs as the walk meets each file.
  SyncPlan Sync(const TempDir& dir, std::size_t max_new = 1000,
                const std::function<void(std::string_view)>& during = nullptr) {
    // Dead records go in along with live ones: a record deleted through the API must still hold
    // its file out, and a removed one may be claimed again by a file that comes back.
    std::vector<KnownRecord> known;
    for (const auto& [id, record] : records_) known.push_back(record);
    TreeMatch match(std::move(known));
    const std::string root = dir.Root();
    TreeWalk walk = WalkTree(
        root, "",
        [&](std::string_view path, const FileState& state) {
          // The hook runs before the matcher looks, with the file's state already taken by the
          // walk. A hook that removes the file thus creates the gap between seeing a file and
          // reading it.
          if (during) during(path);
          return match.Look(path, state);
        },
        max_new);
    // The callback lets the matcher ask whether a path exists at this moment, which may differ
    // from what the walk saw earlier.
    SyncPlan plan = match.Finish(std::move(walk), max_new, [&root](std::string_view path) {
      struct stat st {};
      return ::stat((root + std::string(path)).c_str(), &st) == 0;
    });
    // Applied before returning, so a caller can compare the plan with the catalogue that results
    // from it.
    Apply(plan);
    return plan;
  }

  /// What the API's delete does: the record is marked deleted, its state stays.
  void Delete(const std::string& path) { records_.at(Live(path)).live = false; }
  /// A record made by other means: no state.
  void Make(const std::string& path, std::int64_t type) {
    // Without a state there is no inode, size or time to compare, so the next sync has to go by
    // the path alone.
    records_[next_] = KnownRecord{next_, path, type, true, false, std::nullopt};
    ++next_;
  }

  /// The ID of the live record at `path`, 0 for none.
  std::uint64_t Live(const std::string& path) const {
    for (const auto& [id, record] : records_)
      if (record.live && record.path == path) return id;
    // IDs start at 1, so 0 is never a key of the map. Delete on a path without a live record
    // therefore throws out_of_range from at() and fails the test.
    return 0;
  }
  const KnownRecord& Record(std::uint64_t id) const { return records_.at(id); }
  const std::map<std::uint64_t, KnownRecord>& Records() const { return records_; }
  std::size_t LiveCount() const {
    std::size_t n = 0;
    for (const auto& [id, record] : records_) n += record.live ? 1 : 0;
    return n;
  }

 private:
  // The order settles overlaps: an ID both removed and revived ends up live, and one both restated
  // and forgotten ends up without a state. An ID the catalogue does not hold throws from at().
  void Apply(const SyncPlan& plan) {
    for (const std::uint64_t id : plan.removed) {
      records_.at(id).live = false;
      // This flag tells a record whose file vanished from one deleted through the API, where live
      // is false but gone stays false.
      records_.at(id).gone = true;
    }
    // Touches the path alone, so a deleted record can follow its file to a new name without coming
    // back to life.
    for (const SyncPlan::Moved& move : plan.moved) records_.at(move.id).path = move.path;
    for (const SyncPlan::Moved& revival : plan.revived) {
      KnownRecord& record = records_.at(revival.id);
      record.path = revival.path;
      record.live = true;
      record.gone = false;
    }
    // Only the type is set here; the new inode, size and times arrive separately through the
    // restated rows.
    for (const SyncPlan::Changed& change : plan.changed) records_.at(change.id).file_type = change.file_type;
    for (const SyncPlan::Restated& row : plan.restated) records_.at(row.id).state = row.state;
    for (const std::uint64_t id : plan.forgotten) {
      // The record stays in the map under its ID. Without a state it can no longer be matched to a
      // file that reappears.
      records_.at(id).state.reset();
      records_.at(id).gone = false;
    }
    for (const SyncPlan::Added& add : plan.added) {
      // New IDs follow the order of plan.added and are not reused. Tests that name IDs 1 and 2
      // directly depend on this numbering.
      records_[next_] = KnownRecord{next_, add.path, add.file_type, true, false, add.state};
      ++next_;
    }
  }

  std::map<std::uint64_t, KnownRecord> records_;
  std::uint64_t next_ = 1;
};

// The compared part of a sync's counts. Every field defaults to 0, so an expectation names just
// the counts that are not zero, and the defaulted comparison still checks all six.
struct Figures {
  std::uint64_t added = 0, existing = 0, skipped = 0, removed = 0, moved = 0, changed = 0;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "added " << f.added << ", existing " << f.existing << ", skipped " << f.skipped << ", removed "
             << f.removed << ", moved " << f.moved << ", changed " << f.changed;
}

// Leaves out the truncated flag, which the test of the limit checks by itself.
Figures Of(const ScanFigures& f) { return {f.added, f.existing, f.skipped, f.removed, f.moved, f.changed}; }

struct MatchCase {
  std::string name;
  std::function<void(const TempDir&)> before;  // the tree at the first sync
  // Takes the tree and the catalogue, since some cases change files, some change records and some
  // both.
  std::function<void(const TempDir&, Catalogue&)> change;
  Figures second;  // the second sync's figures
  // May be null when the figures say enough. The map leads from each path added by the first sync
  // to its record ID, so a check can tell a kept record from a new one under the same path.
  std::function<void(const Catalogue&, const std::map<std::string, std::uint64_t>&)> check;  // the IDs after the first
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.name; }

using Ids = std::map<std::string, std::uint64_t>;

const MatchCase kMatchCases[] = {
    {"rename",
     [](const TempDir& d) { d.Write("a.txt", "alpha"); },
     [](const TempDir& d, Catalogue&) { d.Rename("a.txt", "b.txt"); },
     {.moved = 1},
     [](const Catalogue& c, const Ids& ids) { EXPECT_EQ(c.Live("b.txt"), ids.at("a.txt")); }},
    {"move_to_a_subfolder",
     [](const TempDir& d) {
       d.Write("a.txt", "alpha");
       // The file that stays put gives existing 1 beside moved 1, so the move is not judged in a
       // tree with nothing else in it.
       d.Write("b.txt", "beta");
     },
     [](const TempDir& d, Catalogue&) { d.Rename("a.txt", "sub/deeper/a.txt"); },
     {.existing = 1, .moved = 1},
     [](const Catalogue& c, const Ids& ids) { EXPECT_EQ(c.Live("sub/deeper/a.txt"), ids.at("a.txt")); }},
    {"directory_renamed",
     [](const TempDir& d) {
       // The contents run from "file 0" to "file 49", 6 or 7 bytes long, so size alone cannot tell
       // the files apart.
       for (int i = 0; i < 50; ++i) d.Write("old/" + std::to_string(i), "file " + std::to_string(i));
     },
     [](const TempDir& d, Catalogue&) { d.Rename("old", "new/place"); },
     {.moved = 50},
     [](const Catalogue& c, const Ids& ids) {
       // Compares file by file: two records swapped during the move would still give the figure of
       // 50.
       for (int i = 0; i < 50; ++i)
         EXPECT_EQ(c.Live("new/place/" + std::to_string(i)), ids.at("old/" + std::to_string(i)));
     }},
    {"content_change_resniffs",
     [](const TempDir& d) { d.Write("x", "plain words"); },
     [](const TempDir& d, Catalogue&) { d.Write("x", kPng); },
     {.changed = 1},
     [](const Catalogue& c, const Ids& ids) {
       // The content grows from 11 to 24 bytes, so the change shows in the size even if the mtime
       // were too coarse. The ID stays, and only the type follows the new bytes.
       EXPECT_EQ(c.Live("x"), ids.at("x"));
       EXPECT_EQ(c.Record(ids.at("x")).file_type, filetype_image);
     }},
    {"same_size_other_mtime",
     [](const TempDir& d) { d.Write("x", "same bytes"); },
     [](const TempDir& d, Catalogue&) { d.Touch("x", 10); },
     {.changed = 1},
     [](const Catalogue& c, const Ids& ids) { EXPECT_EQ(c.Live("x"), ids.at("x")); }},
    {"replaced_by_a_copy_with_its_times_is_unchanged",
     [](const TempDir& d) { d.Write("x", "same bytes"); },
     [](const TempDir& d, Catalogue&) {
       d.Write("copy", "same bytes");
       struct stat st {};
       ASSERT_EQ(::stat((d / "x").c_str(), &st), 0);
       // Copies both times to the nanosecond. After the rename, x has the same path, size and
       // mtime as before and differs in its inode alone.
       const timespec times[2] = {st.st_atim, st.st_mtim};
       ASSERT_EQ(::utimensat(AT_FDCWD, (d / "copy").c_str(), times, 0), 0);
       d.Rename("copy", "x");
     },
     {.existing = 1},
     // The third sync's check shows that the new inode was kept: else it would be written again each time.
     [](const Catalogue& c, const Ids& ids) { EXPECT_EQ(c.Live("x"), ids.at("x")); }},
    {"removed",
     [](const TempDir& d) {
       d.Write("gone", "soon");
       d.Write("kept", "still");
     },
     [](const TempDir& d, Catalogue&) { fs::remove(d / "gone"); },
     {.existing = 1, .removed = 1},
     [](const Catalogue& c, const Ids& ids) {
       EXPECT_FALSE(c.Record(ids.at("gone")).live);
       EXPECT_TRUE(c.Record(ids.at("gone")).gone) << "a removed record is not one deleted on purpose";
     }},
    {"deleted_through_the_api_and_unchanged_stays_out",
     [](const TempDir& d) { d.Write("x", "unwanted"); },
     [](const TempDir&, Catalogue& c) { c.Delete("x"); },
     {.skipped = 1},
     [](const Catalogue& c, const Ids&) { EXPECT_EQ(c.Live("x"), 0u); }},
    {"deleted_then_changed_is_a_new_record",
     [](const TempDir& d) { d.Write("x", "unwanted"); },
     [](const TempDir& d, Catalogue& c) {
       c.Delete("x");
       // 8 bytes become 17, so the file no longer matches the state kept by the deleted record and
       // counts as new.
       d.Write("x", "rewritten, longer");
     },
     {.added = 1},
     [](const Catalogue& c, const Ids& ids) {
       EXPECT_NE(c.Live("x"), 0u);
       EXPECT_NE(c.Live("x"), ids.at("x"));
       EXPECT_FALSE(c.Record(ids.at("x")).state) << "the old record no longer speaks for the path";
     }},
    {"deleted_then_moved_stays_out",
     [](const TempDir& d) { d.Write("x", "unwanted"); },
     [](const TempDir& d, Catalogue& c) {
       c.Delete("x");
       d.Rename("x", "y");
     },
     {},
     [](const Catalogue& c, const Ids& ids) {
       // The expected figures are all zero: a deleted record that follows its file counts neither
       // as moved nor as skipped.
       EXPECT_EQ(c.LiveCount(), 0u);
       EXPECT_EQ(c.Record(ids.at("x")).path, "y");
     }},
    {"hard_link_made_later_is_a_record_of_its_own",
     [](const TempDir& d) { d.Write("a", "linked"); },
     [](const TempDir& d, Catalogue&) { fs::create_hard_link(d / "a", d / "b"); },
     {.added = 1, .existing = 1},
     [](const Catalogue& c, const Ids& ids) {
       // Both names share inode, size and mtime, so the record has to stay with the path it
       // already had, and the new name gets its own.
       EXPECT_EQ(c.Live("a"), ids.at("a"));
       EXPECT_NE(c.Live("b"), 0u);
     }},
    {"hard_link_left_behind_keeps_its_record",
     [](const TempDir& d) {
       d.Write("a", "linked");
       // The first sync makes two records with the same inode; after a is removed, the one whose
       // path still exists must survive.
       fs::create_hard_link(d / "a", d / "b");
     },
     [](const TempDir& d, Catalogue&) { fs::remove(d / "a"); },
     {.existing = 1, .removed = 1},
     [](const Catalogue& c, const Ids& ids) { EXPECT_EQ(c.Live("b"), ids.at("b")); }},
    {"hard_link_renamed_beside_another",
     [](const TempDir& d) {
       d.Write("a", "linked");
       fs::create_hard_link(d / "a", d / "b");
     },
     [](const TempDir& d, Catalogue&) { d.Rename("a", "c"); },
     {.existing = 1, .moved = 1},
     [](const Catalogue& c, const Ids& ids) {
       // Since b still holds its own path, the new name c can only take over the record of a,
       // though the inode fits both.
       EXPECT_EQ(c.Live("c"), ids.at("a"));
       EXPECT_EQ(c.Live("b"), ids.at("b"));
     }},
    {"renamed_and_rewritten_is_removed_and_added",
     [](const TempDir& d) { d.Write("a", "first"); },
     [](const TempDir& d, Catalogue&) {
       d.Rename("a", "b");
       // The inode survives the rename, but the content goes from 5 to 17 bytes. A matching inode
       // alone does not carry a record over to a new path.
       d.Write("b", "second and longer");
     },
     {.added = 1, .removed = 1},
     nullptr},
    {"record_made_by_other_means_without_a_file_is_removed",
     [](const TempDir& d) { d.Write("x", "words"); },
     [](const TempDir&, Catalogue& c) { c.Make("new", filetype_text); },
     {.existing = 1, .removed = 1},
     [](const Catalogue& c, const Ids&) { EXPECT_EQ(c.Live("new"), 0u) << "no file under its path"; }},
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, SecondSyncFollowsTheChange) {
  const MatchCase& c = GetParam();
  TempDir dir;
  Catalogue catalogue;
  c.before(dir);
  const SyncPlan first = catalogue.Sync(dir);
  Ids ids;
  // Looked up after the first sync has been applied, because the plan's additions carry no ID of
  // their own here.
  for (const SyncPlan::Added& add : first.added) ids[add.path] = catalogue.Live(add.path);
  c.change(dir, catalogue);
  const SyncPlan second = catalogue.Sync(dir);
  EXPECT_EQ(Of(second.figures), c.second);
  if (c.check) c.check(catalogue, ids);
  // Each live record keeps what its file is now.
  for (const auto& [id, record] : catalogue.Records()) {
    struct stat st {};
    // Dead records and paths without a file have nothing on disk to compare with.
    if (!record.live || ::stat((dir / record.path).c_str(), &st) != 0) continue;
    ASSERT_TRUE(record.state) << record.path;
    EXPECT_EQ(record.state->inode, st.st_ino) << record.path;
    EXPECT_EQ(record.state->size, static_cast<std::uint64_t>(st.st_size)) << record.path;
  }
  // Once in step, a third sync changes nothing (it may forget the records removed before), and a fourth writes
  // nothing at all.
  const SyncPlan third = catalogue.Sync(dir);
  EXPECT_EQ(third.figures.added + third.figures.removed + third.figures.moved + third.figures.changed, 0u)
      << Of(third.figures);
  EXPECT_TRUE(third.restated.empty() && third.moved.empty() && third.revived.empty());
  const SyncPlan fourth = catalogue.Sync(dir);
  // A record removed by the second sync is forgotten by the third, so the fourth is the first that
  // must find nothing left to write.
  EXPECT_TRUE(fourth.restated.empty() && fourth.moved.empty() && fourth.revived.empty() && fourth.forgotten.empty() &&
              fourth.added.empty() && fourth.removed.empty());
}

INSTANTIATE_TEST_SUITE_P(Sync, Matching, ::testing::ValuesIn(kMatchCases), testing::CaseName());

TEST(Sync, ARecordMadeByOtherMeansIsSniffedOnceAndChangedOnlyWhenItsTypeDiffers) {
  TempDir dir;
  dir.Write("words", "plain words");
  dir.Write("photo", kPng);
  Catalogue catalogue;
  catalogue.Make("words", filetype_text);
  // Deliberately at odds with the bytes: photo is recorded as text but sniffs as an image, so it
  // counts as changed, while words counts as existing.
  catalogue.Make("photo", filetype_text);
  const SyncPlan first = catalogue.Sync(dir);
  EXPECT_EQ(Of(first.figures), (Figures{.existing = 1, .changed = 1}));
  EXPECT_EQ(catalogue.Record(2).file_type, filetype_image);
  EXPECT_TRUE(catalogue.Record(1).state && catalogue.Record(2).state);
  // The first sync gave both records a state, so now both are recognised as they are.
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.existing = 2}));
}

TEST(Sync, AFileThatDisappearsWhileScannedIsSkippedNotRemovedNorAdded) {
  TempDir dir;
  dir.Write("a", "first");
  Catalogue catalogue;
  catalogue.Sync(dir);
  // The new length makes the known file need reading again; an unchanged one would not be read and
  // its removal would go unnoticed.
  dir.Write("a", "rewritten, so read again");
  dir.Write("b", "new");
  // Each file goes after the walk has seen it and before it is read.
  const SyncPlan plan = catalogue.Sync(dir, 1000, [&](std::string_view path) { fs::remove(dir / std::string(path)); });
  EXPECT_EQ(Of(plan.figures), (Figures{.skipped = 2}));
  EXPECT_EQ(catalogue.Live("a"), 1u) << "gone only once a sync sees it gone";
  // Just a had a record to remove; b was never added, so it leaves no trace.
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.removed = 1}));
}

TEST(Sync, AFileThatLeftAndCameBackUnderAnotherNameTakesItsRecordBack) {
  TempDir dir;
  TempDir elsewhere;
  dir.Write("a.txt", "travels");
  dir.Write("stays.txt", "stays");
  Catalogue catalogue;
  catalogue.Sync(dir);
  const std::uint64_t id = catalogue.Live("a.txt");
  // Both directories lie under /tmp, so this is a plain rename that keeps the inode, by which the
  // file is known when it returns.
  fs::rename(dir / "a.txt", elsewhere / "a.txt");
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.existing = 1, .removed = 1}));
  fs::rename(elsewhere / "a.txt", dir / "b.txt");
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.existing = 1, .moved = 1}));
  EXPECT_EQ(catalogue.Live("b.txt"), id);

  // Once a sync of the whole storage has passed without it, a record removed is forgotten.
  fs::rename(dir / "b.txt", elsewhere / "b.txt");
  catalogue.Sync(dir);
  EXPECT_TRUE(catalogue.Record(id).gone);
  catalogue.Sync(dir);
  EXPECT_FALSE(catalogue.Record(id).state);
  fs::rename(elsewhere / "b.txt", dir / "c.txt");
  // The inode is still the same, but the old record lost its state in the sync before, so the file
  // counts as new.
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.added = 1, .existing = 1}));
}

TEST(Sync, MovedFilesDoNotCountTowardsTheLimitOfNewOnes) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) dir.Write("old/" + std::to_string(i), std::to_string(i));
  Catalogue catalogue;
  catalogue.Sync(dir);
  dir.Rename("old", "new");
  dir.Write("new/extra1", "e1");
  dir.Write("new/extra2", "e2");
  const SyncPlan plan = catalogue.Sync(dir, 1);
  // With a limit of 1, the five renamed files pass as moves, one of the two extras is added and
  // the other is left for a later sync: 5 + 1 = 6 live records.
  EXPECT_EQ(Of(plan.figures), (Figures{.added = 1, .moved = 5}));
  EXPECT_TRUE(plan.figures.truncated);
  EXPECT_EQ(catalogue.LiveCount(), 6u);
}

TEST(Sync, AnInvalidUtf8NameIsSkippedAndCounted) {
  TempDir dir;
  dir.Write("good", "fine");
  // The escape ends at the space, which is no hex digit. The byte 0xff cannot occur in UTF-8, yet
  // Linux accepts it in a file name.
  dir.Write("bad\xff name", "not UTF-8");
  Catalogue catalogue;
  EXPECT_EQ(Of(catalogue.Sync(dir).figures), (Figures{.added = 1, .skipped = 1}));
}

TEST(WalkTree, WalksOnlyTheSubtreeAndAMissingOneIsEmpty) {
  TempDir dir;
  dir.Write("top", "t");
  dir.Write("sub/in", "i");
  dir.Write("sub/deeper/in2", "i");
  // Shares the letters "sub" with the start folder but not its slash, so it shows up if the walk
  // compares bare prefixes.
  dir.Write("subway/out", "o");
  std::vector<std::string> seen;
  const auto look = [&](std::string_view path, const FileState&) {
    seen.emplace_back(path);
    // Calls each file known, so the walk has no reason to take one up as new.
    return FileLook::kKnown;
  };
  const TreeWalk walk = WalkTree(dir.Root(), "sub/", look, 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"sub/deeper/in2", "sub/in"}));
  EXPECT_FALSE(walk.unreadable_start);
  seen.clear();
  const TreeWalk missing = WalkTree(dir.Root(), "nothing/", look, 10);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(missing.unreadable_start);
  // A missing folder below the root is an empty result, but a missing root is reported, so that an
  // absent storage is not taken for an emptied one.
  EXPECT_TRUE(WalkTree(dir.Root() + "absent/", "", look, 10).unreadable_start);
}

}  // namespace
}  // namespace velk::files
