// The file record operations and the API token, through HTTP against the real database.

#include <gmock/gmock.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace json = boost::json;

// The same constant feeds the server setting, the request headers and the check that a 401 reply
// does not echo the token. A hex escape takes in every hex digit that follows it, so the character
// right after the escape must not be one.
constexpr std::string_view kToken = "t0ken-\x21-secret";
// Equals ErrorBody("record not found"), with the trailing newline included, because bodies are
// compared byte for byte.
const std::string kNotFound = "{\"status\":\"record not found\"}\n";

// Inserts the text as it is, without JSON escaping. An expected message that holds quotes must
// therefore come already escaped, which is why the case tables spell them with a backslash that
// survives into the string.
std::string ErrorBody(std::string_view status) { return "{\"status\":\"" + std::string(status) + "\"}\n"; }

// Malformed text is recorded as a non-fatal failure and gives a JSON null, so the test goes on. A
// caller that then looks up a member with at() gets an exception rather than a made-up value.
json::value Parse(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << text;
    return nullptr;
  }
}

/// The service with two live storages (1 and 2) and a soft-deleted one (3), all with an old update time.
class Records : public ServiceFixture {
 protected:
  // Storage 3 exists as a row but has deleted_at set, so it can show that a soft-deleted storage
  // is treated like an absent one. The fixed 2018 times make any unwanted touch of a storage
  // visible.
  void SetUp() override {
    ServiceFixture::SetUp();
    Sql("INSERT INTO storages (id, created_at, updated_at, deleted_at, absolute_path) VALUES"
        "(1, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/data/'),"
        "(2, '2018-06-01 12:00:00', '2018-06-01 12:00:00', NULL, '/other/'),"
        "(3, '2018-06-01 12:00:00', '2018-06-01 12:00:00', '2019-01-01 00:00:00', '/gone/')");
  }

  /// Creates a file record through the API; returns its ID.
  std::uint64_t Create(std::string_view body) {
    // A status other than 201 is only an EXPECT failure, and a reply without an ID gives 0, which
    // no created record has. A test that depends on a certain ID has to assert it itself.
    const Reply reply = Send("POST", "/api/v1/files", body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    const json::value v = Parse(reply.body);
    return v.is_object() && v.as_object().contains("ID") ? v.at("ID").to_number<std::uint64_t>() : 0;
  }

  /// The rows of the storages table, for showing that a file write left them alone.
  std::string StorageRows() { return Sql("SELECT * FROM storages ORDER BY id"); }
};

// The error text goes through ErrorBody, so it must be written in its JSON-escaped form.
struct WriteCase {
  std::string name;
  std::string body;
  int status;
  std::string error;  // the error body's status text; empty for a success
};

// All cases run in table order against one database, and the expected ID is simply the number of
// successes so far. The successes stand first in the table; one added after the refusals would
// also depend on refused writes using up no ID.
TEST_F(Records, CreateCases) {
  const std::vector<WriteCase> cases = {
      {"valid", R"({"StorageID": 1, "RelativePath": "a/b.txt", "FileType": 2})", 201, ""},
      {"file type defaults to text", R"({"StorageID": 2, "RelativePath": "c.txt"})", 201, ""},
      {"read-only and unknown keys ignored",
       R"({"ID": 77, "CreatedAt": "x", "Storage": {"ID": 2, "AbsolutePath": "/evil/"}, "Extra": 1,
           "StorageID": 1, "RelativePath": "d.txt"})",
       201, ""},
      {"missing StorageID", R"({"RelativePath": "a"})", 400, "missing StorageID"},
      {"StorageID zero", R"({"StorageID": 0, "RelativePath": "a"})", 400,
       "invalid StorageID: must be an integer from 1 to 4294967295"},
      {"StorageID over the column", R"({"StorageID": 4294967296, "RelativePath": "a"})", 400,
       "invalid StorageID: must be an integer from 1 to 4294967295"},
      {"StorageID beyond 64 bits", R"({"StorageID": 99999999999999999999, "RelativePath": "a"})", 400,
       "invalid StorageID: must be an integer from 1 to 4294967295"},
      {"missing RelativePath", R"({"StorageID": 1})", 400, "missing RelativePath"},
      {"absolute path", R"({"StorageID": 1, "RelativePath": "/etc/passwd"})", 400,
       "invalid RelativePath: must be relative (no leading \\\"/\\\")"},
      {"dot-dot segment", R"({"StorageID": 1, "RelativePath": "x/../../y"})", 400,
       "invalid RelativePath: must not have a \\\".\\\" or \\\"..\\\" segment"},
      {"backslash", R"({"StorageID": 1, "RelativePath": "x\\y"})", 400,
       "invalid RelativePath: must not contain a backslash"},
      {"NUL", R"({"StorageID": 1, "RelativePath": "x\u0000"})", 400,
       "invalid RelativePath: must not contain a NUL byte"},
      {"line feed", R"({"StorageID": 1, "RelativePath": "a\nb"})", 400,
       "invalid RelativePath: must not contain a control character"},
      {"too long", R"({"StorageID": 1, "RelativePath": ")" + std::string(256, 'a') + "\"}", 400,
       "invalid RelativePath: must be at most 255 bytes"},
      {"file type out of range", R"({"StorageID": 1, "RelativePath": "a", "FileType": 4})", 400,
       "invalid FileType: must be 0 (text), 1 (image), 2 (video) or 3 (audio)"},
      {"StorageID as text", R"({"StorageID": "1", "RelativePath": "a"})", 400,
       "Error decoding JSON: StorageID must be an integer, got a string"},
      {"RelativePath as number", R"({"StorageID": 1, "RelativePath": 1})", 400,
       "Error decoding JSON: RelativePath must be a string, got an integer"},
      {"FileType as fraction", R"({"StorageID": 1, "RelativePath": "a", "FileType": 0.5})", 400,
       "Error decoding JSON: FileType must be an integer, got a number with a fraction or exponent"},
      {"malformed", R"({"StorageID": 1,)", 400, "Error decoding JSON: incomplete JSON at byte 16"},
      {"not an object", "[]", 400, "Error decoding JSON: the body must be a JSON object, got an array"},
      {"empty body", "", 400, "Error decoding JSON: the body is empty, a JSON object was expected"},
      {"missing storage", R"({"StorageID": 99, "RelativePath": "a"})", 422, "storage 99 not found"},
      {"soft-deleted storage", R"({"StorageID": 3, "RelativePath": "a"})", 422, "storage 3 not found"},
  };
  // Taken before the first request, so the comparison at the end covers the refused writes as well
  // as the successful ones.
  const std::string storages = StorageRows();
  std::uint64_t created = 0;
  for (const auto& c : cases) {
    const Reply reply = Send("POST", "/api/v1/files", c.body, "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // An empty error text marks a success. A refusal must also carry no Location, and it skips the
    // checks below, which need a record in the reply.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, ErrorBody(c.error)) << c.name;
      EXPECT_EQ(reply.Header("Location"), "") << c.name;
      continue;
    }
    const json::value v = Parse(reply.body);
    ++created;
    // Boost.JSON compares signed and unsigned integers by value, so the unsigned counter equals
    // the parsed number although their kinds may differ.
    EXPECT_EQ(v.at("ID"), json::value(created)) << c.name;
    EXPECT_EQ(reply.Header("Location"), "/api/v1/files/" + std::to_string(created)) << c.name;
    EXPECT_EQ(v.at("CreatedAt"), v.at("UpdatedAt")) << c.name;
    // The pattern must match the whole string, so a fraction such as ".123" before the offset
    // fails. Both +01:00 and +02:00 are accepted because the current offset depends on the season
    // in which the test runs.
    EXPECT_THAT(std::string(v.at("CreatedAt").as_string()), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+\\+0[12]:00"))
        << c.name << ": whole seconds in the local zone";
    EXPECT_TRUE(v.at("DeletedAt").is_null()) << c.name;
    // The third case sends a nested Storage with ID 2 next to StorageID 1, so this also shows that
    // the reply does not echo the nested object from the request.
    EXPECT_EQ(v.at("Storage").at("ID"), v.at("StorageID")) << c.name << ": the nested storage is the live row";
    // The stored 12:00 on a June day is shown with the summer offset +02:00. An unchanged value
    // also means that creating the file did not touch the storage's update time.
    EXPECT_EQ(v.at("Storage").at("UpdatedAt"), json::value("2018-06-01T12:00:00+02:00")) << c.name;
  }
  EXPECT_EQ(Parse(Send("GET", "/api/v1/files").body).as_array().size(), created);
  // The third row has ID 3, not the 77 its body asked for, and the two bodies without a FileType
  // are stored with 0.
  EXPECT_EQ(Sql("SELECT id, storage_id, relative_path, file_type FROM files ORDER BY id"),
            "1\t1\ta/b.txt\t2\n2\t2\tc.txt\t0\n3\t1\td.txt\t0\n");
  EXPECT_EQ(StorageRows(), storages) << "creating a file changes no storage";
}

TEST_F(Records, OversizedBodyIs413) {
  // 1 << 20 is 1048576 letters, and the JSON around them pushes the body past 1 MiB. The path is
  // also far over 255 bytes, which alone would give 400, so the 413 shows that the size limit is
  // applied first.
  const std::string body = R"({"StorageID": 1, "RelativePath": ")" + std::string(1 << 20, 'a') + "\"}";
  const Reply reply = Send("POST", "/api/v1/files", body);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, ErrorBody("request body too large"));
  EXPECT_EQ(Sql("SELECT count(*) FROM files"), "0\n");
}

// Compares whole JSON values, so a field that appears in only one of the two replies, or is
// formatted differently there, fails the test.
TEST_F(Records, OneRecordIsTheSameObjectAsItsListingElement) {
  Create(R"({"StorageID": 1, "RelativePath": "one.txt"})");
  const std::uint64_t id = Create(R"({"StorageID": 2, "RelativePath": "two.png", "FileType": 1})");
  // Inserted by SQL because the API answers 422 for storage 3. It stands for a file whose storage
  // was deleted after the file was recorded.
  Sql("INSERT INTO files (id, storage_id, relative_path, file_type) VALUES (3, 3, 'orphan', 0)");
  const json::value listing = Parse(Send("GET", "/api/v1/files").body);
  ASSERT_TRUE(listing.is_array());
  // Fatal on purpose: the lookups below index elements 1 and 2 of the listing.
  ASSERT_EQ(listing.as_array().size(), 3u);

  const Reply single = Send("GET", "/api/v1/files/" + std::to_string(id));
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.Header("Content-Type"), "text/plain; charset=utf-8");
  // The listing runs in ID order here, so the second record, ID 2, is element 1.
  EXPECT_EQ(Parse(single.body), listing.at(1));
  EXPECT_EQ(Parse(Send("GET", "/api/v1/files/3").body), listing.at(2)) << "a soft-deleted storage stays empty";
  // The file still names storage 3, but its nested storage shows ID 0 instead of the deleted row's
  // data.
  EXPECT_EQ(listing.at(2).at("Storage").at("ID"), json::value(0));

  // A well-formed ID without a record, a text that is no number, and zero must be
  // indistinguishable to the client.
  for (const std::string missing : {"999", "abc", "0"}) {
    const Reply reply = Send("GET", "/api/v1/files/" + missing);
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(reply.body, kNotFound) << missing;
  }
}

TEST_F(Records, ReplaceCases) {
  const std::uint64_t id = Create(R"({"StorageID": 1, "RelativePath": "old.txt", "FileType": 3})");
  // The request bodies and SQL below have ID 1 written into them, so nothing after this makes
  // sense with another ID.
  ASSERT_EQ(id, 1u);
  Sql("INSERT INTO files (id, deleted_at, storage_id, relative_path) VALUES (2, '2019-01-01 00:00:00', 1, 'gone')");
  // Times are shown in whole seconds, so a create and a replace within the same second would look
  // alike. Moving both times far back makes "kept" and "moved" tell apart without waiting.
  Sql("UPDATE files SET created_at = '2001-02-03 04:05:06', updated_at = '2001-02-03 04:05:06' WHERE id = 1");
  const std::string storages = StorageRows();

  // Every case here is a refusal, so the loop compares the error body without a branch. An unknown
  // record gives 404, while an existing record pointed at an unknown storage gives 422.
  const std::vector<WriteCase> cases = {
      {"no ID", R"({"StorageID": 2, "RelativePath": "new.txt"})", 400, "missing ID"},
      {"ID as text", R"({"ID": "1", "StorageID": 2, "RelativePath": "new.txt"})", 400,
       "Error decoding JSON: ID must be an integer, got a string"},
      {"invalid path", R"({"ID": 1, "StorageID": 2, "RelativePath": ".."})", 400,
       "invalid RelativePath: must not have a \\\".\\\" or \\\"..\\\" segment"},
      {"missing RelativePath", R"({"ID": 1, "StorageID": 2})", 400, "missing RelativePath"},
      {"no such record", R"({"ID": 9, "StorageID": 2, "RelativePath": "new.txt"})", 404, "record not found"},
      {"soft-deleted record", R"({"ID": 2, "StorageID": 2, "RelativePath": "new.txt"})", 404, "record not found"},
      {"missing storage", R"({"ID": 1, "StorageID": 99, "RelativePath": "new.txt"})", 422, "storage 99 not found"},
  };
  for (const auto& c : cases) {
    const Reply reply = Send("PUT", "/api/v1/files", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, ErrorBody(c.error)) << c.name;
  }
  EXPECT_EQ(Sql("SELECT relative_path, updated_at FROM files WHERE id = 1"), "old.txt\t2001-02-03 04:05:06\n")
      << "a refused write changes nothing";

  // A whole object as a GET gave it, edited, goes back as it is; FileType left out falls back to text.
  const Reply replaced =
      Send("PUT", "/api/v1/files",
           R"({"ID": 1, "CreatedAt": "1999-01-01T00:00:00Z", "Storage": {"ID": 1, "AbsolutePath": "/changed/"},
          "StorageID": 2, "RelativePath": "new.txt"})");
  // A replacement answers 200 without a Location, unlike a creation, which answers 201 with one.
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Header("Location"), "");
  const json::value v = Parse(replaced.body);
  EXPECT_EQ(v.at("ID"), json::value(1));
  EXPECT_EQ(v.at("StorageID"), json::value(2));
  EXPECT_EQ(v.at("RelativePath"), json::value("new.txt"));
  // The record was created with type 3. PUT replaces rather than merges, so a FileType left out
  // becomes 0 instead of staying 3.
  EXPECT_EQ(v.at("FileType"), json::value(0));
  // The nested Storage in the body names storage 1 with a changed path. The reply shows the stored
  // path of storage 2, the one StorageID selects, so the nested object is not used as input.
  EXPECT_EQ(v.at("Storage").at("AbsolutePath"), json::value("/other/"));
  // The 1999 CreatedAt in the body is ignored. The stored February time is shown with the winter
  // offset +01:00.
  EXPECT_EQ(v.at("CreatedAt"), json::value("2001-02-03T04:05:06+01:00")) << "CreatedAt is kept";
  EXPECT_NE(v.at("UpdatedAt"), json::value("2001-02-03T04:05:06+01:00")) << "UpdatedAt moves";
  EXPECT_EQ(Parse(Send("GET", "/api/v1/files/1").body), v) << "the reply is what a later GET shows";
  EXPECT_EQ(StorageRows(), storages) << "replacing a file changes no storage";
  // Record 1 and the soft-deleted record 2 are all there is: the PUT for the unknown ID 9 did not
  // create a row.
  EXPECT_EQ(Sql("SELECT count(*) FROM files"), "2\n");
}

// The cases share record 1 and build on each other, so their order matters. It starts as storage
// 1, p.txt, type 1; the type becomes 3, then the path q/r.txt, then the storage 2, and "all three"
// sets 1, s, 0. Each refusal after that must leave exactly this last row.
TEST_F(Records, PatchCases) {
  Create(R"({"StorageID": 1, "RelativePath": "p.txt", "FileType": 1})");
  Sql("INSERT INTO files (id, deleted_at, storage_id, relative_path) VALUES (2, '2019-01-01 00:00:00', 1, 'gone')");
  Sql("UPDATE files SET created_at = '2001-02-03 04:05:06', updated_at = '2001-02-03 04:05:06' WHERE id = 1");
  const std::string storages = StorageRows();

  struct PatchCase {
    std::string name;
    std::string id;
    std::string body;
    int status;
    std::string error;  // empty for a success
    std::string row;    // storage_id, relative_path, file_type afterwards
  };
  // The ID 5 in the "path only" body is ignored, as the target alone names the record. A new
  // success case changes the row expected by the cases below it.
  const std::vector<PatchCase> cases = {
      {"file type only", "1", R"({"FileType": 3})", 200, "", "1\tp.txt\t3\n"},
      {"path only", "1", R"({"RelativePath": "q/r.txt", "ID": 5})", 200, "", "1\tq/r.txt\t3\n"},
      {"storage only", "1", R"({"StorageID": 2})", 200, "", "2\tq/r.txt\t3\n"},
      {"all three", "1", R"({"StorageID": 1, "RelativePath": "s", "FileType": 0})", 200, "", "1\ts\t0\n"},
      {"invalid path", "1", R"({"RelativePath": ""})", 400, "invalid RelativePath: must not be empty", "1\ts\t0\n"},
      {"wrong type", "1", R"({"FileType": "2"})", 400, "Error decoding JSON: FileType must be an integer, got a string",
       "1\ts\t0\n"},
      {"not an object", "1", "7", 400, "Error decoding JSON: the body must be a JSON object, got an integer",
       "1\ts\t0\n"},
      {"missing storage", "1", R"({"StorageID": 3})", 422, "storage 3 not found", "1\ts\t0\n"},
      {"no such record", "9", R"({"FileType": 1})", 404, "record not found", "1\ts\t0\n"},
      {"soft-deleted record", "2", R"({"FileType": 1})", 404, "record not found", "1\ts\t0\n"},
  };
  for (const auto& c : cases) {
    const Reply reply = Send("PATCH", "/api/v1/files/" + c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.error.empty()) {
      const json::value v = Parse(reply.body);
      EXPECT_EQ(v.at("ID"), json::value(1)) << c.name;
      EXPECT_EQ(v.at("Storage").at("ID"), v.at("StorageID")) << c.name;
      EXPECT_EQ(v.at("CreatedAt"), json::value("2001-02-03T04:05:06+01:00")) << c.name;
      // The reply must already show the stored state, so reading the record again gives an equal
      // object.
      EXPECT_EQ(Parse(Send("GET", "/api/v1/files/1").body), v) << c.name;
    } else {
      EXPECT_EQ(reply.body, ErrorBody(c.error)) << c.name;
    }
    // Runs for refusals too, and looks at record 1 even when the request named 9 or 2, so a write
    // that hit the wrong record would show.
    EXPECT_EQ(Sql("SELECT storage_id, relative_path, file_type FROM files WHERE id = 1"), c.row) << c.name;
  }
  EXPECT_EQ(StorageRows(), storages) << "patching a file changes no storage";
}

// An empty object is valid and answers 200 with the current record. The update time set back to
// 2001 proves that no write took place, since a write would have moved it.
TEST_F(Records, EmptyPatchWritesNothing) {
  Create(R"({"StorageID": 1, "RelativePath": "p.txt"})");
  Sql("UPDATE files SET updated_at = '2001-02-03 04:05:06' WHERE id = 1");
  const Reply reply = Send("PATCH", "/api/v1/files/1", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Parse(reply.body).at("UpdatedAt"), json::value("2001-02-03T04:05:06+01:00"));
  EXPECT_EQ(Sql("SELECT updated_at FROM files WHERE id = 1"), "2001-02-03 04:05:06\n");
}

TEST_F(Records, DeleteIsSoftAndTheRecordIsGoneEverywhere) {
  Create(R"({"StorageID": 1, "RelativePath": "keep.txt"})");
  Create(R"({"StorageID": 1, "RelativePath": "drop.txt"})");

  const Reply deleted = Send("DELETE", "/api/v1/files/2");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // A 204 has no body, so it must not declare a type for one.
  EXPECT_EQ(deleted.Header("Content-Type"), "");
  // Record 2 is still in the table with deleted_at set, which the query shows as 1.
  EXPECT_EQ(Sql("SELECT id, deleted_at IS NOT NULL FROM files ORDER BY id"), "1\t0\n2\t1\n") << "the row stays";

  const json::value listing = Parse(Send("GET", "/api/v1/files").body);
  ASSERT_EQ(listing.as_array().size(), 1u);
  EXPECT_EQ(listing.at(0).at("ID"), json::value(1));
  // The raw file route is checked as well, since it has to respect the deletion just as the record
  // route does.
  for (const std::string target : {"/api/v1/files/2", "/api/v1/files/2/file"}) {
    const Reply reply = Send("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, kNotFound) << target;
  }
  // Deleting a record a second time gives the same 404 as an ID that never existed, not another
  // 204.
  for (const std::string id : {"2", "999", "abc"}) {
    const Reply again = Send("DELETE", "/api/v1/files/" + id);
    EXPECT_EQ(again.status, 404) << id;
    EXPECT_EQ(again.body, kNotFound) << id;
  }
  // PATCH names the record in the target and PUT in the body, so each way of finding it is tried
  // on the deleted record.
  EXPECT_EQ(Send("PATCH", "/api/v1/files/2", R"({"FileType": 1})").status, 404);
  EXPECT_EQ(Send("PUT", "/api/v1/files", R"({"ID": 2, "StorageID": 1, "RelativePath": "x"})").status, 404);
}

// Only canonical decimal names a record: no text the database would convert loosely reaches a record.
TEST_F(Records, MalformedIDsNameNoRecord) {
  // Seven records give the loose readings something to hit: "7abc" and "07" would reach record 7,
  // "2e0" record 2 and "1,2" record 1. With fewer records some of these would give 404 for the
  // wrong reason.
  for (int i = 0; i < 7; ++i) Create(R"({"StorageID": 1, "RelativePath": "f.txt", "FileType": 1})");
  // All columns are compared, so even a changed update time or deletion mark on one of the records
  // is noticed.
  const std::string rows = Sql("SELECT * FROM files ORDER BY id");
  // "%201" and "1%20" carry an encoded space and "1%00" an encoded NUL byte, so they test the ID
  // after URL decoding.
  const std::vector<std::string> ids = {"7abc", "2abc", "2e0", "01", "07",         "+1",  "-1", "%201",
                                        "1%20", "1%00", "2.0", "0",  "4294967296", "0x2", "1,2"};
  for (const std::string& id : ids) {
    const std::string target = "/api/v1/files/" + id;
    for (const std::string method : {"GET", "PATCH", "DELETE"}) {
      // The patch asks for type 3 while the records have type 1, so a patch that reached one would
      // change its row.
      const Reply reply = Send(method, target, method == "PATCH" ? R"({"FileType": 3})" : "");
      EXPECT_EQ(reply.status, 404) << method << " " << target;
      EXPECT_EQ(reply.body, kNotFound) << method << " " << target;
    }
  }
  EXPECT_EQ(Sql("SELECT * FROM files ORDER BY id"), rows) << "no record changed";
}

/// One request of a race: method, target and body.
struct Write {
  std::string method;
  std::string target;
  std::string body;
};

// The functions take the round number so that successive rounds can write different values. If
// each round wrote the same, a lost change would be hidden by the equal value left from the round
// before.
struct RaceCase {
  std::string name;
  std::function<Write(int round)> first;
  std::function<Write(int round)> second;
  // The rows ("StorageID RelativePath FileType" of record 1) that some order of the two writes gives.
  std::function<std::vector<std::string>(int round)> serial_results;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class Race : public Records, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Serializing keeps the quotes around the path, giving for example 1 "r7" 3, the form that
  // serial_results uses. A reply that is no object gives a text that matches no expected row, so
  // the round counts as lost.
  std::string RowOf(const json::value& v) {
    if (!v.is_object()) return "not an object";
    return json::serialize(v.at("StorageID")) + " " + json::serialize(v.at("RelativePath")) + " " +
           json::serialize(v.at("FileType"));
  }
};

// Two clients write record 1 at the same moment, round after round; each write is acknowledged, so the row
// afterwards must be what one of the two orders gives. A write that reads the row and writes it back whole loses
// the other client's change.
TEST_P(Race, NoAcknowledgedChangeIsLost) {
  // Whether two requests really overlap is up to scheduling, so a single round proves little.
  constexpr int kRounds = 200;
  ASSERT_EQ(Create(R"({"StorageID": 1, "RelativePath": "r0", "FileType": 0})"), 1u);
  int lost = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // Both requests are built before the threads start, which leaves only the sending to the race.
    const Write writes[2] = {GetParam().first(round), GetParam().second(round)};
    Reply replies[2];
    // Each thread counts down and waits, so neither sends before both are running. A latch works
    // only once, hence a new one in each round.
    std::latch start(2);
    std::thread clients[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the threads start. The
      // rest is captured by reference, and each thread writes only its own element of replies, so
      // no lock is needed.
      clients[i] = std::thread([&, i] {
        start.arrive_and_wait();
        replies[i] = Send(writes[i].method, writes[i].target, writes[i].body);
      });
    }
    // Both threads must be joined before the fatal assertions below: returning from the test with
    // a joinable thread ends the program. The join also makes the replies visible to this thread.
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(replies[i].status, 200) << replies[i].body;
      // The reply is the row as stored after that write: it shows every field the write gave.
      const json::value reply = Parse(replies[i].body);
      ASSERT_TRUE(reply.is_object()) << replies[i].body;
      const json::value sent = json::parse(writes[i].body);
      for (const auto& [key, value] : sent.as_object()) {
        const json::value* shown = reply.as_object().if_contains(key);
        // In a PUT body the ID names the record and is not a change to confirm.
        if (key == "ID") continue;
        EXPECT_TRUE(shown && *shown == value) << GetParam().name << " round " << round << " " << key;
      }
    }
    const std::string row = RowOf(Parse(Send("GET", "/api/v1/files/1").body));
    const std::vector<std::string> serial = GetParam().serial_results(round);
    // Lost rounds are counted instead of failing at once, so the final message tells how often it
    // happens.
    if (std::find(serial.begin(), serial.end(), row) == serial.end()) ++lost;
  }
  EXPECT_EQ(lost, 0) << lost << " of " << kRounds << " rounds lost an acknowledged change";
}

// Adds quotes but escapes nothing, which is enough to match json::serialize for paths made of a
// letter and digits.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The relative path that round `round` writes.
std::string RoundPath(int round) {
  // Round 12 gives r12, the same text that the request bodies below put together on their own.
  std::string path(1, 'r');
  path += std::to_string(round);
  return path;
}

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Race,
    ::testing::Values(
        RaceCase{"patch_path_and_patch_type",
                 [](int round) {
                   return Write{"PATCH", "/api/v1/files/1", R"({"RelativePath": "r)" + std::to_string(round) + "\"}"};
                 },
                 [](int round) {
                   // The remainder keeps the type in the valid range 0 to 3 and changes it from
                   // one round to the next.
                   return Write{"PATCH", "/api/v1/files/1", R"({"FileType": )" + std::to_string(round % 4) + "}"};
                 },
                 [](int round) {
                   // The two patches set different fields, so both orders end in the same row.
                   // Round 7 must give 1 "r7" 3, as 7 % 4 is 3.
                   return std::vector<std::string>{"1 " + Quoted(RoundPath(round)) + " " + std::to_string(round % 4)};
                 }},
        RaceCase{"put_and_patch_type",
                 [](int round) {
                   // The storage alternates between 2 in odd rounds and 1 in even ones. FileType
                   // is left out, so the PUT also resets the type to 0.
                   return Write{"PUT", "/api/v1/files",
                                R"({"ID": 1, "StorageID": )" + std::to_string(1 + round % 2) +
                                    R"(, "RelativePath": "r)" + std::to_string(round) + "\"}"};
                 },
                 [](int) {
                   return Write{"PATCH", "/api/v1/files/1", R"({"FileType": 3})"};
                 },
                 [](int round) {
                   const std::string put = std::to_string(1 + round % 2) + " " + Quoted(RoundPath(round));
                   // The type tells the order: 0 if the PUT came last, 3 if the PATCH did. In
                   // round 7 the row is 2 "r7" 0 or 2 "r7" 3; a PATCH that wrote back the row it
                   // had read earlier could leave 1 "r6" 3, which is not in the list.
                   return std::vector<std::string>{put + " 0", put + " 3"};
                 }}),
    [](const auto& p) { return p.param.name; });

/// The service started with an API token.
class TokenRecords : public Records {
 protected:
  // Replaces the setup of Records instead of extending it, because the token has to be in the
  // settings before Start. Only storage 1 exists here, and the storage count at the end of the
  // token test relies on that.
  void SetUp() override {
    app::Settings settings;
    settings.api_token = std::string(kToken);
    Start(settings);
    Sql("INSERT INTO storages (id, absolute_path) VALUES (1, '/data/')");
  }
};

const std::string kRightToken = "Authorization: Bearer " + std::string(kToken) + "\r\n";
// The right token with one character added, so a check that compared only the beginning would
// wrongly admit it.
const std::string kWrongToken = "Authorization: Bearer " + std::string(kToken) + "x\r\n";

// The headers are raw lines that each end in CRLF, or empty for a request without a token.
struct TokenCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  std::string headers;
  int status;
};

// The cases form one story about record 1 and depend on their order: the admitted POST creates it,
// PUT renames it to b, PATCH sets type 1, the open reads need it alive, and DELETE comes after
// them.
TEST_F(TokenRecords, WritesNeedTheTokenReadsStayOpen) {
  const std::string create = R"({"StorageID": 1, "RelativePath": "a.txt"})";
  // The diagnostic and seeding routes need the token although they are GETs. DELETE on the
  // collection has no handler and answers 405 even without a token, not 401.
  const std::vector<TokenCase> cases = {
      {"POST without token", "POST", "/api/v1/files", create, "", 401},
      {"POST wrong token", "POST", "/api/v1/files", create, kWrongToken, 401},
      {"POST other scheme", "POST", "/api/v1/files", create, "Authorization: Basic " + std::string(kToken) + "\r\n",
       401},
      {"POST right token", "POST", "/api/v1/files", create, kRightToken, 201},
      {"PUT without token", "PUT", "/api/v1/files", R"({"ID": 1, "StorageID": 1, "RelativePath": "b"})", "", 401},
      {"PUT right token", "PUT", "/api/v1/files", R"({"ID": 1, "StorageID": 1, "RelativePath": "b"})", kRightToken,
       200},
      {"PATCH wrong token", "PATCH", "/api/v1/files/1", R"({"FileType": 1})", kWrongToken, 401},
      {"PATCH right token", "PATCH", "/api/v1/files/1", R"({"FileType": 1})", kRightToken, 200},
      {"listing open", "GET", "/api/v1/files", "", "", 200},
      {"one record open", "GET", "/api/v1/files/1", "", "", 200},
      {"raw open", "GET", "/api/v1/files/1/file", "", "", 500},  // /data/b does not exist: past the check
      {"diagnostic without token", "GET", "/api/v1/test", "", "", 401},
      {"diagnostic wrong token", "GET", "/api/v1/test", "", kWrongToken, 401},
      {"diagnostic right token", "GET", "/api/v1/test", "", kRightToken, 200},
      {"unregistered method keeps 405", "DELETE", "/api/v1/files", "", "", 405},
      {"DELETE without token", "DELETE", "/api/v1/files/1", "", "", 401},
      {"DELETE right token", "DELETE", "/api/v1/files/1", "", kRightToken, 204},
      {"seeding without token", "GET", "/api/v1/mock/files", "", "", 401},
      {"seeding wrong token", "GET", "/api/v1/mock/files", "", kWrongToken, 401},
      {"seeding right token", "GET", "/api/v1/mock/files", "", kRightToken, 200},
  };
  for (const auto& c : cases) {
    const Reply reply = Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.Header("WWW-Authenticate"), "Bearer") << c.name;
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(reply.body, ErrorBody("missing or invalid bearer token")) << c.name;
      // Searches the whole raw reply, headers included. The wrong token contains the right one, so
      // echoing either would be found.
      EXPECT_EQ(reply.raw.find(kToken), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(reply.Header("WWW-Authenticate"), "") << c.name;
    }
  }
  // Selects record 1 only, so files added by the admitted seeding do not matter. The row combines
  // the three admitted changes with the deletion mark.
  EXPECT_EQ(Sql("SELECT id, relative_path, file_type, deleted_at IS NOT NULL FROM files WHERE id = 1"), "1\tb\t1\t1\n")
      << "only the admitted writes took effect";
  // One storage comes from SetUp and one from the admitted seeding. A refused seeding that still
  // ran would raise the count.
  EXPECT_EQ(Sql("SELECT count(*) FROM storages"), "2\n") << "one seeding admitted";
}

// With no token configured, an Authorization header with an arbitrary token does no harm, and the
// diagnostic route is open without one.
TEST_F(Records, WithoutATokenWritesAreAdmitted) {
  const Reply reply =
      Send("POST", "/api/v1/files", R"({"StorageID": 1, "RelativePath": "a"})", "Authorization: Bearer whatever\r\n");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(Send("GET", "/api/v1/test").status, 200);
}

// Asks, as a browser would before a cross-origin POST, whether the authorization header may be
// sent. Both preflight tests use the same text, so their different answers come from the token
// setting alone.
std::string PreflightAskingForAuthorization() {
  return "OPTIONS /api/v1/files HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:4200\r\n"
         "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n\r\n";
}

TEST_F(TokenRecords, PreflightAdmitsAuthorization) {
  auto reply = Request(PreflightAskingForAuthorization());
  // Fatal because the lines below dereference the reply.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "http://localhost:4200");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
}

// The refusal does not show in the status, which is 200 here too. It lies in the absent
// Access-Control headers, without which a browser does not send the actual request.
TEST_F(Records, WithoutATokenPreflightRefusesAuthorization) {
  auto reply = Request(PreflightAskingForAuthorization());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(reply->Header("Access-Control-Allow-Headers"), "");
}

}  // namespace
}  // namespace velk::testing
