// The listing's q= and order=, through HTTP against the real database: the name index its triggers keep, the
// words every name must hold, the orders and their pages.

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "files/list_indexes.hpp"
#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace json = boost::json;

using Ids = std::vector<std::uint64_t>;

Ids ParseIds(const std::string& body) {
  Ids ids;
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << body;
    return ids;
  }
  if (!v.is_array()) {
    ADD_FAILURE() << "not a list: " << body;
    return ids;
  }
  for (const json::value& file : v.as_array()) ids.push_back(file.at("ID").to_number<std::uint64_t>());
  return ids;
}

/// The target inside `Link: <target>; rel="next"`, or empty.
std::string NextTarget(const Reply& reply) {
  const std::string link = reply.Header("Link");
  const std::string suffix = ">; rel=\"next\"";
  if (link.size() < suffix.size() + 2 || link.front() != '<' || !link.ends_with(suffix)) return {};
  return link.substr(1, link.size() - 1 - suffix.size());
}

std::string Invalid(std::string_view name, std::string_view why) {
  return "{\"status\":\"invalid query parameter " + std::string(name) + ": " + std::string(why) + "\"}\n";
}

// Names with near misses for each rule: accents and case ("Café", "cafe", "CAFÉ"), "%" and "_" against LIKE's
// wildcards, a word only in a folder's name ("paris/"), a deleted record, names equal under the collation.
// Media facts for some records (ties in size, none for the rest).
class Search : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/data/'),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '/other/');"
        "INSERT INTO files (id, created_at, updated_at, deleted_at, storage_id, relative_path, file_type) VALUES"
        "(1, NOW(), NOW(), NULL, 1, 'photos/Caf\xC3\xA9 Paris.jpg', 1),"
        "(2, NOW(), NOW(), NULL, 1, 'photos/cafe_noir.png', 1),"
        "(3, NOW(), NOW(), NULL, 2, 'docs/CAF\xC3\x89 menu.txt', 0),"
        "(4, NOW(), NOW(), NULL, 2, 'docs/100%_sure.txt', 0),"
        "(5, NOW(), NOW(), NULL, 2, 'docs/100x sure.txt', 0),"
        "(6, NOW(), NOW(), NULL, 2, 'docs/a_b.txt', 0),"
        "(7, NOW(), NOW(), NULL, 2, 'docs/axb.txt', 0),"
        "(8, NOW(), NOW(), NULL, 1, 'photos/paris/night.jpg', 1),"
        "(9, NOW(), NOW(), NOW(), 1, 'photos/caf\xC3\xA9 deleted.jpg', 1),"
        "(10, NOW(), NOW(), NULL, 1, 'photos/sub/caf\xC3\xA9.jpg', 1),"
        "(11, NOW(), NOW(), NULL, 1, 'videos/Night.JPG', 2);"
        "INSERT INTO file_media (file_id, status, size, modified_at) VALUES"
        "(1, 'ready', 300, '2020-01-01 00:00:03'), (2, 'ready', 100, '2020-01-01 00:00:01'),"
        "(3, 'ready', 200, '2020-01-01 00:00:02'), (4, 'ready', 200, '2020-01-01 00:00:02.5'),"
        "(10, 'ready', 50, '2021-06-01 00:00:00'), (9, 'ready', 1, '2019-01-01 00:00:00')");
  }

  Ids Listed(const std::string& query) {
    auto reply = GetPath("/api/v1/files?" + query);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    return ParseIds(reply->body);
  }

  // Every page of a walk from `query`, each no longer than `page`, joined; fails on a walk that does not end.
  Ids Walked(const std::string& query, std::size_t page) {
    Ids all;
    std::string target = "/api/v1/files?" + query + "&limit=" + std::to_string(page);
    for (int pages = 0; !target.empty(); ++pages) {
      if (pages > 20) {
        ADD_FAILURE() << "the walk does not end";
        break;
      }
      auto reply = GetPath(target);
      if (!reply || reply->status != 200) {
        ADD_FAILURE() << target << ": " << (reply ? reply->body : "no reply");
        break;
      }
      const Ids ids = ParseIds(reply->body);
      EXPECT_LE(ids.size(), page);
      all.insert(all.end(), ids.begin(), ids.end());
      target = NextTarget(*reply);
      if (!target.empty()) {
        EXPECT_EQ(ids.size(), page) << "a short page before the last";
      }
    }
    return all;
  }
};

struct SearchCase {
  std::string name;
  std::string query;
  Ids ids;
};

const Ids kLive = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11};

TEST_F(Search, FindsWhatEveryWordMatches) {
  const std::vector<SearchCase> cases = {
      {"accent and case ignored", "q=caf%C3%A9", {1, 2, 3, 10}},
      {"upper case without accent", "q=CAFE", {1, 2, 3, 10}},
      {"a piece inside a word", "q=af", {1, 2, 3, 10}},
      {"every word must match", "q=caf%C3%A9+paris", {1}},
      {"words in any order", "q=PARIS+cafe", {1}},
      {"a word of the folder's name is not in the file name", "q=paris", {1}},
      {"a word that matches nothing", "q=cafe+zebra", {}},
      {"percent is literal", "q=100%25", {4}},
      {"underscore is literal", "q=a_b", {6}},
      {"underscore alone", "q=_", {2, 4, 6}},
      {"the escape character is literal", "q=%21", {}},
      {"only punctuation matching nothing", "q=%21%3F%2A", {}},
      {"a slash never matches a name", "q=photos%2Fcaf", {}},
      {"a quote stays a value", "q=%27+OR+1%3D1+--", {}},
      {"blanks around and between", "q=++cafe%09%09paris++", {1}},
      {"only blanks: no word to match", "q=+++", kLive},
      {"empty", "q=", kLive},
      {"a word longer than any name", "q=" + std::string(255, 'a'), {}},
      {"with storage", "q=cafe&storage=2", {3}},
      {"with type", "q=cafe&type=1", {1, 2, 10}},
      {"with path", "q=cafe&path=photos%2F", {1, 2, 10}},
      {"with path and depth", "q=cafe&path=photos%2F&depth=1", {1, 2}},
      {"with after", "q=cafe&after=2", {3, 10}},
      {"names equal under the collation", "q=night.jpg", {8, 11}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name + ": ?" + c.query);
    EXPECT_EQ(Listed(c.query), c.ids);
  }
}

TEST_F(Search, RefusesBadSearchText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q=%FF", Invalid("q", "must be UTF-8 text")},
      {"q=caf%C3", Invalid("q", "must be UTF-8 text")},
      {"q=%ED%A0%80", Invalid("q", "must be UTF-8 text")},
      {"q=" + std::string(256, 'a'), Invalid("q", "must be at most 255 characters")},
      {"q=" + std::string(10'000, 'x'), Invalid("q", "must be at most 255 characters")},
      {"q=a&q=b", Invalid("q", "given more than once")},
      {"order=Name", Invalid("order", "must be one of name, -name, modified, -modified, size, -size")},
      {"order=", Invalid("order", "must be one of name, -name, modified, -modified, size, -size")},
      {"cursor=bmFtZTox", Invalid("cursor", "needs order")},
      {"order=name&cursor=%21%21", Invalid("cursor", "is not one a listing's next page gave")},
  };
  for (const auto& [query, body] : cases) {
    SCOPED_TRACE(query.substr(0, 80));
    auto reply = GetPath("/api/v1/files?" + query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, body);
  }
}

TEST_F(Search, PagesCarryTheSearch) {
  auto reply = GetPath("/api/v1/files?q=caf%C3%A9&limit=2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParseIds(reply->body), (Ids{1, 2}));
  ASSERT_EQ(NextTarget(*reply), "/api/v1/files?limit=2&q=caf%C3%A9&after=2");
  EXPECT_EQ(Walked("q=caf%C3%A9", 1), (Ids{1, 2, 3, 10}));
}

struct OrderCase {
  std::string order;
  Ids ids;
};

// Names sort by the collation (case and accents folded, "_" after the letters), ties by ID; records without media
// facts come last in both directions. Each order is walked in pages of every size, whose cursors cross ties and
// the records without facts.
TEST_F(Search, OrdersAndTheirPages) {
  const std::vector<OrderCase> cases = {
      {"name", {4, 5, 7, 6, 3, 1, 10, 2, 8, 11}},     {"-name", {11, 8, 2, 10, 1, 3, 6, 7, 5, 4}},
      {"size", {10, 2, 3, 4, 1, 5, 6, 7, 8, 11}},     {"-size", {1, 4, 3, 2, 10, 11, 8, 7, 6, 5}},
      {"modified", {2, 3, 4, 1, 10, 5, 6, 7, 8, 11}}, {"-modified", {10, 1, 4, 3, 2, 11, 8, 7, 6, 5}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE("order=" + c.order);
    EXPECT_EQ(Listed("order=" + c.order), c.ids);
    for (std::size_t page = 1; page <= 4; ++page) {
      SCOPED_TRACE("pages of " + std::to_string(page));
      EXPECT_EQ(Walked("order=" + c.order, page), c.ids);
    }
  }
}

TEST_F(Search, OrderWithEveryFilter) {
  const std::vector<SearchCase> cases = {
      {"search by name, reversed", "q=cafe&order=-name", {2, 10, 1, 3}},
      {"search by size", "q=cafe&order=size", {10, 2, 3, 1}},
      {"storage and type", "storage=2&type=0&order=-size", {4, 3, 7, 6, 5}},
      {"path and depth", "path=photos%2F&depth=1&order=name", {1, 2}},
      {"after is a filter beside the order", "order=name&after=5", {7, 6, 10, 8, 11}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name + ": ?" + c.query);
    EXPECT_EQ(Listed(c.query), c.ids);
    EXPECT_EQ(Walked(c.query, 2), c.ids);
  }
}

TEST_F(Search, CursorOfAnotherOrderIsRefused) {
  auto reply = GetPath("/api/v1/files?order=size&limit=2");
  ASSERT_TRUE(reply);
  const std::string next = NextTarget(*reply);
  const std::size_t at = next.find("cursor=");
  ASSERT_NE(at, std::string::npos) << next;
  auto other = GetPath("/api/v1/files?order=-size&" + next.substr(at));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 400);
  EXPECT_EQ(other->body, Invalid("cursor", "belongs to another order"));
}

// Rows written by plain SQL, not through the service, are found as its own are: the triggers keep the index.
TEST_F(Search, RowsWrittenBySqlAreFound) {
  Sql("INSERT INTO files (id, created_at, updated_at, storage_id, relative_path) VALUES "
      "(20, NOW(), NOW(), 1, 'x/Zebra crossing.jpg')");
  EXPECT_EQ(Listed("q=zebra"), (Ids{20}));
  Sql("UPDATE files SET relative_path = 'x/giraffe.jpg' WHERE id = 20");
  EXPECT_EQ(Listed("q=zebra"), (Ids{}));
  EXPECT_EQ(Listed("q=giraffe"), (Ids{20}));
  // A change of case only is a change of name: what is found stays found.
  Sql("UPDATE files SET relative_path = 'x/GIRAFFE.jpg' WHERE id = 20");
  EXPECT_EQ(Listed("q=giraffe"), (Ids{20}));
  // A move to another folder keeps the name, and a soft delete hides the record.
  Sql("UPDATE files SET relative_path = 'y/GIRAFFE.jpg', storage_id = 2 WHERE id = 20");
  EXPECT_EQ(Listed("q=giraffe&storage=2"), (Ids{20}));
  Sql("UPDATE files SET deleted_at = NOW() WHERE id = 20");
  EXPECT_EQ(Listed("q=giraffe"), (Ids{}));
  Sql("DELETE FROM files WHERE id = 20");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM file_name_grams WHERE file_id = 20"), "0\n");
  // Through the API as well.
  const Reply created = Send("POST", "/api/v1/files", R"({"StorageID": 1, "RelativePath": "z/Okapi.png"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Listed("q=okapi").size(), 1u);
}

// A catalogue written before the index existed is filled in by the migration, which can run again.
TEST_F(Search, MigrationFillsAnExistingCatalogue) {
  Sql("DROP TRIGGER files_name_grams_insert; DROP TRIGGER files_name_grams_update; "
      "DROP TRIGGER files_name_grams_delete; DROP TABLE file_name_grams; "
      "INSERT INTO files (id, created_at, updated_at, storage_id, relative_path) "
      "SELECT 100 + seq, NOW(), NOW(), 1, CONCAT('old/', seq, ' Lemur.jpg') FROM seq_1_to_50000");
  ASSERT_FALSE(files::MigrateListIndexes(database_->Pool()));
  ASSERT_FALSE(files::MigrateListIndexes(database_->Pool()));
  EXPECT_EQ(Listed("q=lemur&limit=1"), (Ids{101}));
  EXPECT_EQ(Listed("q=49999+lemur"), (Ids{100 + 49'999}));
  EXPECT_EQ(Listed("q=caf%C3%A9+paris"), (Ids{1}));
  // The filling left the triggers working.
  Sql("INSERT INTO files (id, created_at, updated_at, storage_id, relative_path) VALUES "
      "(60000, NOW(), NOW(), 1, 'new/Aardvark.jpg')");
  EXPECT_EQ(Listed("q=aardvark"), (Ids{60000}));
}

// The folders route and the path filter find their range through the index on (storage, path).
TEST_F(Search, PathRangeUsesTheIndex) {
  const std::string plan =
      Sql("EXPLAIN SELECT COUNT(*) FROM files WHERE deleted_at IS NULL AND storage_id = 1 AND relative_path LIKE "
          "'photos/%' ESCAPE '!'");
  EXPECT_THAT(plan, ::testing::HasSubstr("idx_files_storage_path"));
}

}  // namespace
}  // namespace velk::testing
