// The listing's opt-in paging and filters, and its default form, through HTTP against the real database.

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace json = boost::json;

/// The IDs of a listing's records, in reply order, and the storage ID nested in each.
struct Listed {
  // Both vectors grow together, so the same index means the same record in each.
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> nested_storages;
};

Listed ParseListing(const std::string& body) {
  Listed listed;
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << body;
    return listed;
  }
  if (!v.is_array()) {
    ADD_FAILURE() << "not a list: " << body;
    return listed;
  }
  for (const json::value& file : v.as_array()) {
    listed.ids.push_back(file.at("ID").to_number<std::uint64_t>());
    listed.nested_storages.push_back(file.at("Storage").at("ID").to_number<std::uint64_t>());
  }
  return listed;
}

/// The target inside `Link: <target>; rel="next"`, or empty.
std::string NextTarget(const Reply& reply) {
  const std::string link = reply.Header("Link");
  const std::string suffix = ">; rel=\"next\"";
  // The size test must come first. It asks for "<", at least one target character and the suffix,
  // which keeps front() off an empty string and the length below from wrapping around.
  if (link.size() < suffix.size() + 2 || link.front() != '<' || !link.ends_with(suffix)) return {};
  // Drops the leading "<" and the 13 characters of the suffix. A header of 16 characters with
  // target /a gives 16 - 1 - 13 = 2, so "/a" is returned.
  return link.substr(1, link.size() - 1 - suffix.size());
}

/// Storages 1 and 2 live, 3 soft-deleted; files chosen so that each filter has near misses: letter case, "%" and
/// "_" against LIKE's wildcards, a trailing blank against a padding comparison, ö against Ö.
class Listing : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // File 5 has no storage, file 6 is soft-deleted, and file 7 lives in the soft-deleted storage
    // 3. The literal breaks after \xBC because a hex escape takes in every hex digit that follows,
    // and the "be" of "ber" would be read as part of it.
    Sql("INSERT INTO storages (id, created_at, updated_at, deleted_at, absolute_path) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/data/'),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/other/'),"
        "(3, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '2019-01-01 00:00:00', '/gone/');"
        "INSERT INTO files (id, created_at, updated_at, deleted_at, storage_id, relative_path, file_type) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'a/one.txt', 0),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'a/two.png', 1),"
        "(3, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 2, 'A/three.mp4', 2),"
        "(4, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 2, 'a%b_c.mp3', 3),"
        "(5, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 0, 'axb-c.txt', 0),"
        "(6, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '2019-01-01 00:00:00', 1, 'a/deleted.txt', 0),"
        "(7, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 3, 'ab', 0),"
        "(8, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, '\xC3\xB6/\xC3\xBC"
        "ber.txt', 1),"
        "(9, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 2, '\xC3\x96/x', 1)");
  }
};

struct QueryCase {
  std::string name;
  // The text after "?", sent as it stands, so values must already be percent-encoded.
  std::string query;
  // Expected IDs in reply order; not looked at when error is set.
  std::vector<std::uint64_t> ids;
  std::string next;   // the Link target; empty for none
  std::string error;  // for a 400: the error body's status text
};

// ID 6 is absent because it is soft-deleted; 7 is present although its storage is.
const std::vector<std::uint64_t> kAllLive = {1, 2, 3, 4, 5, 7, 8, 9};

// Invalid("type", "must be UTF-8 text") would give "invalid query parameter type: must be UTF-8
// text".
std::string Invalid(std::string_view name, std::string_view why) {
  return "invalid query parameter " + std::string(name) + ": " + std::string(why);
}
const std::string kLimitRange = "must be a whole number from 1 to 10000";
// The upper end is the largest unsigned 32-bit value. Zero is allowed because it has a use:
// after=0 starts at the beginning and storage=0 selects files without a storage.
const std::string kIdRange = "must be a whole number from 0 to 4294967295";

// Each row is one GET. An empty next demands that no link is offered, even when the last page is
// exactly full, so a full page alone is no sign of more. Links are built afresh with limit first
// and after last, whatever the order in the request, and unknown parameters are dropped.
TEST_F(Listing, QueryCases) {
  // A plus sign decodes to a blank: "path=ab+" asks for a prefix longer than the path 'ab', and
  // "limit=+1" is not a number. Names are decoded too, so %6Cimit is limit, but their case counts,
  // so Limit=0 is ignored. 4294967295 is accepted and one more is refused; the 20-digit value must
  // not wrap around into the accepted range.
  const std::vector<QueryCase> cases = {
      {"unknown parameters change nothing", "x=1&limitx=2&Limit=0&=4&&", kAllLive, "", ""},
      {"first page", "limit=3", {1, 2, 3}, "/api/v1/files?limit=3&after=3", ""},
      {"middle page skips the deleted record", "limit=3&after=3", {4, 5, 7}, "/api/v1/files?limit=3&after=7", ""},
      {"last page, short", "limit=3&after=7", {8, 9}, "", ""},
      {"last page, exactly full", "limit=2&after=7", {8, 9}, "", ""},
      {"largest limit", "limit=10000", kAllLive, "", ""},
      {"after alone", "after=4", {5, 7, 8, 9}, "", ""},
      {"after zero", "after=0", kAllLive, "", ""},
      {"after the last", "after=9", {}, "", ""},
      {"after the largest ID", "after=4294967295", {}, "", ""},
      {"storage", "storage=1", {1, 2, 8}, "", ""},
      {"storage zero: files without one", "storage=0", {5}, "", ""},
      {"soft-deleted storage: file still listed", "storage=3", {7}, "", ""},
      {"unknown storage", "storage=99", {}, "", ""},
      {"type", "type=1", {2, 8, 9}, "", ""},
      {"type 3", "type=3", {4}, "", ""},
      {"type 0", "type=0", {1, 5, 7}, "", ""},
      {"path prefix", "path=a/", {1, 2}, "", ""},
      {"path is case-sensitive", "path=A", {3}, "", ""},
      {"percent and underscore match themselves", "path=a%25b_", {4}, "", ""},
      {"underscore alone is no wildcard", "path=a_", {}, "", ""},
      {"whole path", "path=a/one.txt", {1}, "", ""},
      {"trailing blank is part of the prefix", "path=ab+", {}, "", ""},
      {"prefix longer than the path", "path=a/one.txt%20", {}, "", ""},
      {"non-ASCII, case kept", "path=%C3%B6", {8}, "", ""},
      {"empty prefix", "path=", kAllLive, "", ""},
      {"storage and type", "storage=1&type=1", {2, 8}, "", ""},
      {"filters carried into the next link",
       "type=1&storage=1&limit=1",
       {2},
       "/api/v1/files?limit=1&storage=1&type=1&after=2",
       ""},
      {"path carried encoded", "path=a%25&limit=1", {4}, "", ""},
      {"path page with more", "path=a&limit=1&after=1", {2}, "/api/v1/files?limit=1&path=a&after=2", ""},
      {"path with bytes to encode", "path=%C3%96/&limit=1&after=0", {9}, "", ""},
      {"path, blank encoded in the link", "path=a+&limit=1", {}, "", ""},
      {"every parameter", "limit=1&after=1&storage=2&type=3&path=a", {4}, "", ""},
      {"unknown parameter beside paging", "limit=2&foo=bar", {1, 2}, "/api/v1/files?limit=2&after=2", ""},
      {"limit 0", "limit=0", {}, "", Invalid("limit", kLimitRange)},
      {"limit too large", "limit=10001", {}, "", Invalid("limit", kLimitRange)},
      {"limit negative", "limit=-1", {}, "", Invalid("limit", kLimitRange)},
      {"limit not a number", "limit=abc", {}, "", Invalid("limit", kLimitRange)},
      {"limit empty", "limit=", {}, "", Invalid("limit", kLimitRange)},
      {"limit without a value", "limit", {}, "", Invalid("limit", kLimitRange)},
      {"limit with a leading zero", "limit=01", {}, "", Invalid("limit", kLimitRange)},
      {"limit with a fraction", "limit=1.5", {}, "", Invalid("limit", kLimitRange)},
      {"limit with a blank", "limit=+1", {}, "", Invalid("limit", kLimitRange)},
      {"limit twice", "limit=1&limit=2", {}, "", Invalid("limit", "given more than once")},
      {"after not a number", "after=x", {}, "", Invalid("after", kIdRange)},
      {"after beyond the key range", "after=4294967296", {}, "", Invalid("after", kIdRange)},
      {"after overflowing 64 bits", "after=99999999999999999999", {}, "", Invalid("after", kIdRange)},
      {"storage negative", "storage=-1", {}, "", Invalid("storage", kIdRange)},
      {"type out of range", "type=4", {}, "", Invalid("type", "must be a whole number from 0 to 3")},
      {"type not a number", "type=video", {}, "", Invalid("type", "must be a whole number from 0 to 3")},
      {"path not UTF-8", "path=%FF", {}, "", Invalid("path", "must be UTF-8 text")},
      {"encoded parameter name", "%6Cimit=0", {}, "", Invalid("limit", kLimitRange)},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name + ": ?" + c.query);
    auto reply = GetPath("/api/v1/files?" + c.query);
    // A missing reply ends the whole test, while the EXPECT checks below let the remaining cases
    // run.
    ASSERT_TRUE(reply);
    if (!c.error.empty()) {
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->body, "{\"status\":\"" + c.error + "\"}\n");
      EXPECT_EQ(reply->Header("Link"), "");
      // An error body is an object, which ParseListing would report as a failure.
      continue;
    }
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(ParseListing(reply->body).ids, c.ids);
    // NextTarget is empty both for a missing and for a malformed header, so the raw header is
    // printed to tell them apart.
    EXPECT_EQ(NextTarget(*reply), c.next) << reply->Header("Link");
  }
}

TEST_F(Listing, NextLinkKeepsThePathPrefixEncoded) {
  // The whole path of record 10 is the prefix itself, and record 11 extends it by one letter, so
  // both match and limit=1 splits them over two pages.
  Sql("INSERT INTO files (id, storage_id, relative_path) VALUES (10, 1, 'a%b c'), (11, 1, 'a%b cd')");
  auto reply = GetPath("/api/v1/files?path=a%25b+c&limit=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParseListing(reply->body).ids, (std::vector<std::uint64_t>{10}));
  // The request wrote the blank as a plus sign, but the link writes it as %20 and keeps the
  // percent sign as %25. Decoded only once, the prefix is 'a%b c' again.
  ASSERT_EQ(NextTarget(*reply), "/api/v1/files?limit=1&path=a%25b%20c&after=10");
  // The link is followed unchanged, as a client would, so a wrongly encoded prefix would lose
  // record 11.
  auto next = GetPath(NextTarget(*reply));
  ASSERT_TRUE(next);
  EXPECT_EQ(ParseListing(next->body).ids, (std::vector<std::uint64_t>{11}));
  EXPECT_EQ(NextTarget(*next), "");
}

TEST_F(Listing, PagesNestTheirLiveStorages) {
  auto reply = GetPath("/api/v1/files?after=3&limit=5");
  ASSERT_TRUE(reply);
  const Listed listed = ParseListing(reply->body);
  EXPECT_EQ(listed.ids, (std::vector<std::uint64_t>{4, 5, 7, 8, 9}));
  // File 5 has no storage and the storage of file 7 is soft-deleted; both nest an empty storage
  // with ID 0 instead of leaving it out.
  EXPECT_EQ(listed.nested_storages, (std::vector<std::uint64_t>{2, 0, 0, 1, 2}));
}

// Keyset paging: whatever happens between pages, a live record is listed once, IDs only grow, and records added
// behind the walk's position show up on a later page.
TEST_F(Listing, WalkingPagesWhileRecordsComeAndGo) {
  // The sequence table gives IDs 1 to 60 without gaps. The fixture's rows must go first, or their
  // IDs would collide.
  Sql("DELETE FROM files; INSERT INTO files (id, storage_id, relative_path) SELECT seq, seq % 3, "
      "CONCAT('f', seq) FROM seq_1_to_60");
  std::set<std::uint64_t> deleted;
  std::set<std::uint64_t> added;
  std::vector<std::uint64_t> seen;
  std::string target = "/api/v1/files?limit=7";
  for (int page = 0; !target.empty(); ++page) {
    // Sixty records at seven a page need about nine pages, plus a few for the added ones. The
    // bound turns a link that never advances into a failure.
    ASSERT_LT(page, 30) << "the walk does not end";
    auto reply = GetPath(target);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const Listed listed = ParseListing(reply->body);
    EXPECT_LE(listed.ids.size(), 7u);
    seen.insert(seen.end(), listed.ids.begin(), listed.ids.end());
    // The link is taken before the changes below, so the next page is asked for with a position
    // computed from the older state.
    target = NextTarget(*reply);
    // Between pages: one record ahead and one already seen go away, two new ones come.
    const std::uint64_t ahead = listed.ids.empty() ? 61 : listed.ids.back() + 3;
    if (ahead <= 60) {
      Sql("UPDATE files SET deleted_at = NOW() WHERE id IN (" + std::to_string(ahead) + "," +
          std::to_string(listed.ids.empty() ? 0 : listed.ids.front()) + ")");
      // Only the record ahead is noted. The one already listed stays in seen, so the final check
      // still expects it exactly once.
      deleted.insert(ahead);
      const std::string ids =
          Sql("INSERT INTO files (storage_id, relative_path) VALUES (1, 'new'), (2, 'new'); "
              "SELECT LAST_INSERT_ID()");
      // For an INSERT of several rows LAST_INSERT_ID gives the first new ID, so the second row has
      // the next one. The conversion stops at the newline.
      const std::uint64_t first_new = std::stoull(ids);
      added.insert({first_new, first_new + 1});
    }
  }
  std::set<std::uint64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a record was listed twice";
  // is_sorted accepts equal neighbours; together with the check for duplicates above it, the IDs
  // must grow strictly.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (std::uint64_t id = 1; id <= 60; ++id) {
    if (deleted.count(id) == 0)
      EXPECT_EQ(unique.count(id), 1u) << "record " << id << " was missed";
    else
      EXPECT_EQ(unique.count(id), 0u) << "record " << id << " was deleted before its page";
  }
  // Records are added only while the page ended at 57 or lower, when live originals still lie
  // ahead. The walk therefore has pages left on which the new IDs can appear.
  for (std::uint64_t id : added) EXPECT_EQ(unique.count(id), 1u) << "added record " << id << " was missed";
}

// The listing without parameters: every live record, with nested storages, as one JSON text big enough to leave
// in pieces, equal byte for byte to the one-record texts joined.
TEST_F(Listing, DefaultListingOfManyRecordsIsTheWholeDocument) {
  // The remainders spread the files over no storage, storage 1 and storage 2, and over all four
  // file types. The "<&>" in each path makes the writer escape characters in every record.
  Sql("DELETE FROM files; INSERT INTO files (id, created_at, updated_at, storage_id, relative_path, file_type) "
      "SELECT seq, '2018-06-01 12:00:00', '2018-06-01 12:00:00', seq % 3, CONCAT('f', seq, '<&>'), seq % 4 "
      "FROM seq_1_to_3000");
  auto reply = GetPath("/api/v1/files");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  // Without a limit there are no pages, so no link may be sent.
  EXPECT_EQ(reply->Header("Link"), "");
  std::string expected = "[\n";
  // The stored clock time is expected unchanged with the offset +02:00 attached, not shifted by
  // it.
  const std::string times =
      "  \"CreatedAt\": \"2018-06-01T12:00:00+02:00\",\n  \"UpdatedAt\": \"2018-06-01T12:00:00+02:00\",\n"
      "  \"DeletedAt\": null,\n";
  // The index is the storage ID, matching seq % 3 in the insert. Entry 0 is the placeholder for
  // files without a storage, with year 1 as its times.
  const std::string storages[] = {
      "  \"Storage\": {\n   \"ID\": 0,\n   \"CreatedAt\": \"0001-01-01T00:00:00Z\",\n"
      "   \"UpdatedAt\": \"0001-01-01T00:00:00Z\",\n   \"DeletedAt\": null,\n   \"AbsolutePath\": \"\"\n  },\n",
      "  \"Storage\": {\n   \"ID\": 1,\n   \"CreatedAt\": \"2018-06-01T12:00:00+02:00\",\n"
      "   \"UpdatedAt\": \"2018-06-01T12:00:00+02:00\",\n   \"DeletedAt\": null,\n"
      "   \"AbsolutePath\": \"/data/\"\n  },\n",
      "  \"Storage\": {\n   \"ID\": 2,\n   \"CreatedAt\": \"2018-06-01T12:00:00+02:00\",\n"
      "   \"UpdatedAt\": \"2018-06-01T12:00:00+02:00\",\n   \"DeletedAt\": null,\n"
      "   \"AbsolutePath\": \"/other/\"\n  },\n"};
  for (int id = 1; id <= 3000; ++id) {
    // The separator goes before every record but the first, so none follows the last.
    if (id > 1) expected += ",\n";
    expected += " {\n  \"ID\": " + std::to_string(id) + ",\n" + times + storages[id % 3] +
                "  \"StorageID\": " + std::to_string(id % 3) + ",\n  \"RelativePath\": \"f" + std::to_string(id) +
                "\\u003c\\u0026\\u003e\",\n  \"FileType\": " + std::to_string(id % 4) + "\n }";
  }
  expected += "\n]\n";
  EXPECT_EQ(reply->body, expected);
}

}  // namespace
}  // namespace velk::testing
