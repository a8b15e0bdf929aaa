// The folders route and the listing's depth=1, through HTTP against the real database.

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace json = boost::json;

/// One folder of a reply, as its fields read.
struct Listed {
  // Path from the storage root with its closing slash, as the path parameter takes it.
  std::string path;
  // The last segment alone, without the slash; this is the form that the after parameter takes.
  std::string name;
  // Live records at any depth below the folder, not just those directly in it.
  std::uint64_t files = 0;
  // The latest update among the counted records. Kept as text, so that a comparison also covers
  // the format and the zone offset.
  std::string updated_at;

  // Compares member by member, which lets EXPECT_EQ compare whole lists, order included.
  bool operator==(const Listed&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Listed& f) {
    return os << "{" << f.path << ", " << f.name << ", " << f.files << ", " << f.updated_at << "}";
  }
};

// Reads a folders reply in the order sent. A body that is not a JSON list is recorded as a failure
// as well as giving an empty result; otherwise it would pass in the cases that expect no folders.
std::vector<Listed> ParseFolders(const std::string& body) {
  std::vector<Listed> folders;
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << body;
    return folders;
  }
  if (!v.is_array()) {
    ADD_FAILURE() << "not a list: " << body;
    return folders;
  }
  for (const json::value& f : v.as_array()) {
    folders.push_back({std::string(f.at("Path").as_string()), std::string(f.at("Name").as_string()),
                       f.at("Files").to_number<std::uint64_t>(), std::string(f.at("UpdatedAt").as_string())});
  }
  return folders;
}

// Keeps the order of the reply, so comparing the result also checks the sorting. A body that does
// not parse throws, which ends the test as failed.
std::vector<std::uint64_t> ParseIds(const std::string& body) {
  std::vector<std::uint64_t> ids;
  const json::value v = json::parse(body);
  for (const json::value& file : v.as_array()) ids.push_back(file.at("ID").to_number<std::uint64_t>());
  return ids;
}

/// The target inside `Link: <target>; rel="next"`, or empty.
std::string NextTarget(const Reply& reply) {
  const std::string link = reply.Header("Link");
  const std::string suffix = ">; rel=\"next\"";
  // The suffix has 13 characters; the 2 more are the "<" and at least one character of target. For
  // a header of 15 characters the substring below starts at 1 and has length 15 - 1 - 13 = 1.
  if (link.size() < suffix.size() + 2 || link.front() != '<' || !link.ends_with(suffix)) return {};
  return link.substr(1, link.size() - 1 - suffix.size());
}

// The reason goes into the JSON text as it is, so callers must pass quotes already escaped, which
// is why the cases spell them with a backslash.
std::string Invalid(std::string_view name, std::string_view why) {
  return "{\"status\":\"invalid query parameter " + std::string(name) + ": " + std::string(why) + "\"}\n";
}

/// Storage 1 live with near misses for every rule: folder names that differ in case only or by a trailing blank,
/// "%" and "_" against LIKE's wildcards, a folder whose only record is deleted, records at several depths. Storage 2
/// is deleted, storage 3 has a folder of the same name as storage 1.
class Folders : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Record 5 is the only one in "old/" and is deleted, so that folder must vanish. Record 14 is
    // live in the deleted storage 2: the folders route answers 404 there, while the file listing
    // still returns the record.
    Sql("INSERT INTO storages (id, created_at, updated_at, deleted_at, absolute_path) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/data/'),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '2019-01-01 00:00:00', '/gone/'),"
        "(3, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/other/');"
        "INSERT INTO files (id, created_at, updated_at, deleted_at, storage_id, relative_path, file_type) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'top.txt', 0),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'Photos/a.jpg', 1),"
        "(3, '2018-06-01 12:00:00', '2019-03-01 10:00:00', NULL, 1, 'Photos/2019/b.jpg', 1),"
        "(4, '2018-06-01 12:00:00', '2018-07-01 08:00:00', NULL, 1, 'photos/c.jpg', 1),"
        "(5, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '2019-01-01 00:00:00', 1, 'old/x.txt', 0),"
        "(6, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'a%b/in/y.txt', 0),"
        "(7, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'a_b/z.txt', 0),"
        "(8, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'axb/in/w.txt', 0),"
        "(9, '2018-06-01 12:00:00', '2018-01-01 00:00:00', NULL, 1, 'Photos/2019/deep/d.jpg', 1),"
        "(10, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'trail/u.txt', 0),"
        "(11, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 1, 'trail /t.txt', 0),"
        "(12, '2018-06-01 12:00:00', '2020-01-01 00:00:00', NULL, 3, 'Photos/other.jpg', 1),"
        "(13, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 3, 'readme.txt', 0),"
        "(14, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, 2, 'Photos/lost.jpg', 1)");
  }
};

// How the seeded '2018-06-01 12:00:00' reads in a reply: the stored time has no zone and gets the
// summer offset. Winter dates come out with +01:00 instead.
constexpr std::string_view kJune = "2018-06-01T12:00:00+02:00";

// The top folders of storage 1 in byte order of their names: capitals before small letters, and
// "%" before "_" before "x". "trail" precedes "trail " because names are compared without the
// slash; by path, the blank would sort before "/". Photos counts records 2, 3 and 9 and takes its
// time from record 3, the newest.
const std::vector<Listed> kTop = {
    {"Photos/", "Photos", 3, "2019-03-01T10:00:00+01:00"},
    {"a%b/", "a%b", 1, std::string(kJune)},
    {"a_b/", "a_b", 1, std::string(kJune)},
    {"axb/", "axb", 1, std::string(kJune)},
    {"photos/", "photos", 1, "2018-07-01T08:00:00+02:00"},
    {"trail/", "trail", 1, std::string(kJune)},
    {"trail /", "trail ", 1, std::string(kJune)},
};

struct FolderCase {
  // The defaults let a successful case stop after the next link; only a refusal spells out its
  // status and error.
  FolderCase(std::string case_name, std::string case_target, std::vector<Listed> want, std::string want_next,
             int want_status = 200, std::string want_error = "")
      : name(std::move(case_name)),
        target(std::move(case_target)),
        folders(std::move(want)),
        next(std::move(want_next)),
        status(want_status),
        error(std::move(want_error)) {}

  std::string name;
  std::string target;
  std::vector<Listed> folders;
  std::string next;  // the Link target; empty for none
  int status;
  std::string error;  // the error body, when status is not 200
};

TEST_F(Folders, Cases) {
  const std::string kRange = "must be a whole number from 1 to 10000";
  // With a limit of 3 the seven top folders come as 3, 3 and 1, each next link carrying the last
  // name shown. A limit of 7 fills the page exactly and must give no link, so a full page alone is
  // no sign of more. Were "%" or "_" taken as wildcards, the records under "axb/in/" would show up
  // in the two literal cases.
  const std::vector<FolderCase> cases = {
      {"top, without path", "/api/v1/storages/1/folders", kTop, ""},
      {"top, empty path", "/api/v1/storages/1/folders?path=", kTop, ""},
      {"nested: counts records at any depth",
       "/api/v1/storages/1/folders?path=Photos/",
       {{"Photos/2019/", "2019", 2, "2019-03-01T10:00:00+01:00"}},
       ""},
      {"two levels down",
       "/api/v1/storages/1/folders?path=Photos/2019/",
       {{"Photos/2019/deep/", "deep", 1, "2018-01-01T00:00:00+01:00"}},
       ""},
      {"the case-differing folder is its own", "/api/v1/storages/1/folders?path=photos/", {}, ""},
      {"only deleted records: nothing", "/api/v1/storages/1/folders?path=old/", {}, ""},
      {"unknown folder", "/api/v1/storages/1/folders?path=nowhere/", {}, ""},
      {"percent is literal", "/api/v1/storages/1/folders?path=a%25b/", {{"a%b/in/", "in", 1, std::string(kJune)}}, ""},
      {"underscore is literal", "/api/v1/storages/1/folders?path=a_b/", {}, ""},
      {"another storage's records stay apart",
       "/api/v1/storages/3/folders",
       {{"Photos/", "Photos", 1, "2020-01-01T00:00:00+01:00"}},
       ""},
      {"first page",
       "/api/v1/storages/1/folders?limit=3",
       {kTop[0], kTop[1], kTop[2]},
       "/api/v1/storages/1/folders?path=&limit=3&after=a_b"},
      {"second page",
       "/api/v1/storages/1/folders?path=&limit=3&after=a_b",
       {kTop[3], kTop[4], kTop[5]},
       "/api/v1/storages/1/folders?path=&limit=3&after=trail"},
      {"last page, short", "/api/v1/storages/1/folders?path=&limit=3&after=trail", {kTop[6]}, ""},
      {"exactly full: no next page", "/api/v1/storages/1/folders?limit=7", kTop, ""},
      {"after alone", "/api/v1/storages/1/folders?after=photos", {kTop[5], kTop[6]}, ""},
      {"after compares bytes",
       "/api/v1/storages/1/folders?after=Photos",
       {kTop[1], kTop[2], kTop[3], kTop[4], kTop[5], kTop[6]},
       ""},
      {"path not a folder",
       "/api/v1/storages/1/folders?path=Photos",
       {},
       "",
       400,
       Invalid("path", "must end in \\\"/\\\" (a folder, not a file name prefix)")},
      {"leading slash",
       "/api/v1/storages/1/folders?path=/Photos/",
       {},
       "",
       400,
       Invalid("path", "must be relative to the storage, without a leading \\\"/\\\"")},
      {"dot-dot segment",
       "/api/v1/storages/1/folders?path=Photos/../",
       {},
       "",
       400,
       Invalid("path", "must not have \\\".\\\" or \\\"..\\\" segments")},
      {"dot segment",
       "/api/v1/storages/1/folders?path=./",
       {},
       "",
       400,
       Invalid("path", "must not have \\\".\\\" or \\\"..\\\" segments")},
      {"path not UTF-8", "/api/v1/storages/1/folders?path=%FF/", {}, "", 400, Invalid("path", "must be UTF-8 text")},
      {"path twice",
       "/api/v1/storages/1/folders?path=a/&path=b/",
       {},
       "",
       400,
       Invalid("path", "given more than once")},
      {"limit 0", "/api/v1/storages/1/folders?limit=0", {}, "", 400, Invalid("limit", kRange)},
      {"limit too large", "/api/v1/storages/1/folders?limit=10001", {}, "", 400, Invalid("limit", kRange)},
      {"deleted storage", "/api/v1/storages/2/folders", {}, "", 404, ""},
      {"unknown storage", "/api/v1/storages/99/folders", {}, "", 404, ""},
      {"storage ID not a number", "/api/v1/storages/x/folders", {}, "", 404, ""},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.target);
    auto reply = GetPath(c.target);
    ASSERT_TRUE(reply);
    // Stops the whole test at the first wrong status, since the body checks below depend on it.
    ASSERT_EQ(reply->status, c.status) << reply->body;
    if (c.status != 200) {
      // The 404 cases leave the error empty, so for them only the status and the absence of a link
      // are checked.
      if (!c.error.empty()) {
        EXPECT_EQ(reply->body, c.error);
      }
      EXPECT_EQ(reply->Header("Link"), "");
      continue;
    }
    EXPECT_EQ(ParseFolders(reply->body), c.folders);
    EXPECT_EQ(NextTarget(*reply), c.next) << reply->Header("Link");
  }
}

// Compares the raw bytes, because the other tests parse the body and would miss a change in
// indentation, key order or the final newline.
TEST_F(Folders, ReplyIsTheIndentedHouseJson) {
  auto reply = GetPath("/api/v1/storages/1/folders?path=Photos/");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            "[\n {\n  \"Path\": \"Photos/2019/\",\n  \"Name\": \"2019\",\n  \"Files\": 2,\n"
            "  \"UpdatedAt\": \"2019-03-01T10:00:00+01:00\"\n }\n]\n");
}

TEST_F(Folders, NextLinkKeepsBytesEncoded) {
  // Two folders whose names hold two-byte characters, the first a prefix of the second, so it
  // sorts first. The IDs stay clear of the seeded 1 to 14.
  Sql("INSERT INTO files (id, storage_id, relative_path) VALUES (20, 1, 'x y/\xC3\xA9t\xC3\xA9/1'), "
      "(21, 1, 'x y/\xC3\xA9t\xC3\xA9 2/1')");
  // The "+" is read as a blank, yet the link below writes it as "%20" and leaves the slash as it
  // is.
  auto reply = GetPath("/api/v1/storages/1/folders?path=x+y/&limit=1");
  ASSERT_TRUE(reply);
  ASSERT_EQ(ParseFolders(reply->body).size(), 1u);
  ASSERT_EQ(NextTarget(*reply), "/api/v1/storages/1/folders?path=x%20y/&limit=1&after=%C3%A9t%C3%A9");
  // Follows the link exactly as received: the encoded name must decode to the stored bytes for the
  // second page to begin after it.
  auto next = GetPath(NextTarget(*reply));
  ASSERT_TRUE(next);
  const std::vector<Listed> rest = ParseFolders(next->body);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].path, "x y/\xC3\xA9t\xC3\xA9 2/");
  EXPECT_EQ(NextTarget(*next), "");
}

// One query on the file listing. There is no status field: a non-empty error means 400, an empty
// one means 200.
struct DepthCase {
  std::string name;
  std::string query;
  std::vector<std::uint64_t> ids;
  std::string next;
  std::string error;  // for a 400: the error body
};

TEST_F(Folders, ListingWithDepthOne) {
  // Without a storage parameter the listing spans storages, so "Photos/" gives 2, 12 and 14;
  // records 3 and 9 lie deeper, and 4 is in "photos/". An empty path with depth=1 leaves records 1
  // and 13, which the two paging cases fetch one at a time. The next link writes its parameters in
  // an order of its own, whatever the order in the request.
  const std::vector<DepthCase> cases = {
      {"top of one storage", "storage=1&path=&depth=1", {1}, "", ""},
      {"directly in a folder only", "path=Photos/&depth=1", {2, 12, 14}, "", ""},
      {"deeper folder", "storage=1&path=Photos/2019/&depth=1", {3}, "", ""},
      {"without depth: every depth", "storage=1&path=Photos/", {2, 3, 9}, "", ""},
      {"percent literal with depth", "path=a%25b/in/&depth=1", {6}, "", ""},
      {"depth carried into the next link",
       "path=&depth=1&limit=1",
       {1},
       "/api/v1/files?limit=1&path=&depth=1&after=1",
       ""},
      {"next page with depth", "path=&depth=1&limit=1&after=1", {13}, "", ""},
      {"depth without path", "depth=1", {}, "", Invalid("depth", "needs path")},
      {"depth 2", "path=&depth=2", {}, "", Invalid("depth", "must be 1")},
      {"depth 0", "path=&depth=0", {}, "", Invalid("depth", "must be 1")},
      {"depth empty", "path=&depth=", {}, "", Invalid("depth", "must be 1")},
      {"depth twice", "path=&depth=1&depth=1", {}, "", Invalid("depth", "given more than once")},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name + ": ?" + c.query);
    auto reply = GetPath("/api/v1/files?" + c.query);
    ASSERT_TRUE(reply);
    if (!c.error.empty()) {
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->body, c.error);
      continue;
    }
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(ParseIds(reply->body), c.ids);
    // Also checked where no link is expected, so a stray one on a last page fails.
    EXPECT_EQ(NextTarget(*reply), c.next) << reply->Header("Link");
  }
}

}  // namespace
}  // namespace velk::testing
