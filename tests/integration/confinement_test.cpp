// Where the raw route may open a catalogued file: only a regular file inside its live storage's real directory or
// inside one of the storage roots, whatever links below a root point at.

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "c0nfine-token";

std::string ErrorBody(std::string_view status) { return "{\"status\":\"" + std::string(status) + "\"}\n"; }

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// The service with `roots/` as its storage roots and a token set, over a temporary tree: `roots/media/` is made a
/// storage through the API in the tests that need one.
class Confinement : public ServiceFixture {
 protected:
  Confinement() {
    std::string pattern = (fs::temp_directory_path() / "velk-confine-XXXXXX").string();
    base_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(Roots() / "media");
  }
  ~Confinement() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  void SetUp() override {
    app::Settings settings;
    settings.storage_roots = Roots().string();
    settings.api_token = std::string(kToken);
    Start(settings);
  }

  fs::path Roots() const { return base_ / "roots"; }
  fs::path Media() const { return Roots() / "media"; }

  Reply Write(std::string_view method, std::string_view target, std::string_view body = "") {
    return Send(method, target, body, "Authorization: Bearer " + std::string(kToken) + "\r\n");
  }
  Reply MakeStorage(const fs::path& path) {
    return Write("POST", "/api/v1/storages", R"({"AbsolutePath": ")" + path.string() + "\"}");
  }
  Reply MakeFile(std::uint64_t storage, std::string_view relative) {
    return Write(
        "POST", "/api/v1/files",
        R"({"StorageID": )" + std::to_string(storage) + R"(, "RelativePath": ")" + std::string(relative) + "\"}");
  }
  Reply Raw(std::uint64_t id, bool head = false) {
    auto reply = Request(std::string(head ? "HEAD" : "GET") + " /api/v1/files/" + std::to_string(id) +
                             "/file HTTP/1.1\r\nHost: x\r\n\r\n",
                         head);
    if (!reply) {
      ADD_FAILURE() << "no reply for file " << id;
      return {};
    }
    return *reply;
  }

  fs::path base_;
};

TEST_F(Confinement, LinksThatLeaveTheStorageAreRefusedAndNothingIsRead) {
  WriteFile(Media() / "a.txt", "plain");
  WriteFile(Roots() / "second" / "shared.txt", "in another storage root");
  ASSERT_EQ(MakeStorage(Media()).status, 201);
  ASSERT_EQ(Write("POST", "/api/v1/storages/1/scan").status, 200);
  ASSERT_EQ(Raw(1).body, "plain");

  // The scanned file becomes a link to the service's own environment.
  fs::remove(Media() / "a.txt");
  fs::create_symlink("/proc/self/environ", Media() / "a.txt");
  fs::create_symlink("/dev/zero", Media() / "zero");
  fs::create_symlink("/etc/hostname", Media() / "hostname");
  fs::create_symlink("../second/shared.txt", Media() / "shared");
  fs::create_directory_symlink(base_, Media() / "up");
  WriteFile(Media() / "sub" / "inner.txt", "inner");
  fs::create_symlink("sub/inner.txt", Media() / "inner");
  ASSERT_EQ(::mkfifo((Media() / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string relative;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a.txt", 403, ErrorBody("path leaves its storage root: a.txt: a symlink leads outside the storage")},
      {"zero", 403, ErrorBody("path leaves its storage root: zero: a symlink leads outside the storage")},
      {"hostname", 403, ErrorBody("path leaves its storage root: hostname: a symlink leads outside the storage")},
      {"up/roots/media/sub/inner.txt", 200, "inner"},  // out and back in: the file itself lies inside
      {"pipe", 403, ErrorBody("not a regular file: pipe: it is a FIFO")},
      {"shared", 200, "in another storage root"},
      {"inner", 200, "inner"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.relative);
    // Records named through the API are held to the same rule as scanned ones.
    const std::uint64_t id = i == 0 ? 1 : json::parse(MakeFile(1, c.relative).body).at("ID").to_number<std::uint64_t>();
    const Reply reply = Raw(id);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_THAT(reply.body, Not(HasSubstr(kToken)));
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "sandbox");
    const Reply head = Raw(id, true);
    EXPECT_EQ(head.status, c.status);
  }
}

TEST_F(Confinement, AStorageMadeThroughALinkKeepsTheDirectoryTheLinkNamedThen) {
  WriteFile(Media() / "hostname", "ours");
  fs::create_directory_symlink("media", Roots() / "link");
  const Reply made = MakeStorage(Roots() / "link");
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(json::parse(made.body).at("AbsolutePath").as_string(), Media().string() + "/");
  ASSERT_EQ(Write("POST", "/api/v1/storages/1/scan").status, 200);

  fs::remove(Roots() / "link");
  fs::create_directory_symlink("/etc", Roots() / "link");
  EXPECT_EQ(Raw(1).body, "ours");

  // A row that names the link itself (stored before directories were stored resolved, or written by hand): its
  // directory is resolved again when a file is opened, and now lies outside the roots.
  const std::string through_link = (Roots() / "link").string() + "/";
  Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES (2, NOW(), NOW(), '" + through_link +
      "'); INSERT INTO files (id, created_at, updated_at, storage_id, relative_path) VALUES "
      "(2, NOW(), NOW(), 2, 'hostname');");
  const Reply refused = Raw(2);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, ErrorBody("storage root is outside the storage roots: " + through_link));
  EXPECT_EQ(Write("POST", "/api/v1/storages/2/scan").status, 400);

  // Moving a storage through a link stores the real directory too.
  fs::create_directories(Roots() / "other");
  fs::create_directory_symlink("other", Roots() / "other-link");
  const Reply moved =
      Write("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + (Roots() / "other-link").string() + "\"}");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(json::parse(moved.body).at("AbsolutePath").as_string(), (Roots() / "other").string() + "/");
}

TEST_F(Confinement, ARecordWithoutALiveStorageOpensNothing) {
  WriteFile(Media() / "public" / "index.html", "<html>");
  ASSERT_EQ(MakeStorage(Media()).status, 201);
  ASSERT_EQ(MakeFile(1, "public/index.html").status, 201);
  ASSERT_EQ(Raw(1).status, 200);
  ASSERT_EQ(Write("DELETE", "/api/v1/storages/1").status, 204);
  // The working directory holds a file of this name (the test runs in the build directory): nothing reads it.
  Sql("INSERT INTO files (id, created_at, updated_at, storage_id, relative_path) VALUES "
      "(2, NOW(), NOW(), 0, 'CMakeCache.txt'), (3, NOW(), NOW(), 7, 'CMakeCache.txt');");
  struct Case {
    std::uint64_t id;
    std::string body;
  };
  for (const Case& c : {Case{1, ErrorBody("storage 1 not found")}, Case{2, ErrorBody("storage 0 not found")},
                        Case{3, ErrorBody("storage 7 not found")}}) {
    SCOPED_TRACE(c.id);
    const Reply reply = Raw(c.id);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Raw(c.id, true).status, 404);
  }
}

TEST_F(Confinement, ASecondStorageOverTheSameTreeConflicts) {
  ASSERT_EQ(MakeStorage(Media()).status, 201);
  fs::create_directory_symlink("media", Roots() / "alias");
  for (const std::string suffix : {"", "/"}) {
    const Reply again = MakeStorage((Roots() / "alias").string() + suffix);
    EXPECT_EQ(again.status, 409) << suffix;
    EXPECT_EQ(again.body, ErrorBody("AbsolutePath is already storage 1")) << suffix;
  }
  // A live row that names a link: compared by where it leads.
  fs::create_directories(Roots() / "other");
  fs::create_directory_symlink("other", Roots() / "other-link");
  Sql("INSERT INTO storages (id, created_at, updated_at, absolute_path) VALUES (2, NOW(), NOW(), '" +
      (Roots() / "other-link").string() + "/')");
  EXPECT_EQ(MakeStorage(Roots() / "other").body, ErrorBody("AbsolutePath is already storage 2"));
  EXPECT_EQ(Write("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + (Roots() / "other").string() + "\"}").status,
            409);
  // Its own tree is no conflict, nor a deleted storage's.
  EXPECT_EQ(Write("PATCH", "/api/v1/storages/1", R"({"AbsolutePath": ")" + (Roots() / "alias").string() + "\"}").status,
            200);
  ASSERT_EQ(Write("DELETE", "/api/v1/storages/1").status, 204);
  EXPECT_EQ(MakeStorage(Roots() / "alias").status, 201);
}

// The seeded storage's fixed root lies outside the configured roots; it is the program's own, not made through the
// API, so its files are still served (or fail to open when the seed file is missing), never refused as outside.
TEST_F(Confinement, TheSeededStorageIsNotHeldToTheRoots) {
  ASSERT_EQ(Write("GET", "/api/v1/mock/files").status, 200);
  const Reply reply = Raw(1);
  if (reply.status == 200) return;
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            ErrorBody("Error reading file: open /go/src/app/dev/files/test.txt: no such file or directory"));
}

}  // namespace
}  // namespace velk::testing
