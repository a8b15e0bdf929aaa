// The read-only route that tells a form where storages may be created.

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Makes its directories in SetUp and leaves the service alone, so each test calls Start once it
// has built settings naming them.
class StorageRootsRoute : public ServiceFixture {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk-roots-XXXXXX";
    base_ = ::mkdtemp(pattern);
    fs::create_directories(base_ / "real");
    fs::create_directory_symlink(base_ / "real", base_ / "link");
  }
  void TearDown() override {
    // The base teardown runs first, so the directories outlive whatever it shuts down.
    ServiceFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path base_;
};

TEST_F(StorageRootsRoute, ListsTheResolvedRootsInTheirOrderAndLeavesOutWhatDoesNotResolve) {
  app::Settings settings;
  // Split at the colons this gives four entries: the link, an empty one, a missing path and /tmp.
  // The reply holds just the first and the last.
  settings.storage_roots = (base_ / "link").string() + "::" + (base_ / "missing").string() + ":/tmp";
  Start(settings);
  // Canonical paths are expected because the root was configured through the link, and /tmp may be
  // a link too.
  const std::string real = fs::canonical(base_ / "real").string() + "/";
  const std::string tmp = fs::canonical("/tmp").string() + "/";
  const Reply reply = Send("GET", "/api/v1/storage-roots");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[\n \"" + real + "\",\n \"" + tmp + "\"\n]\n");
}

TEST_F(StorageRootsRoute, IsAnEmptyArrayWithoutRootsAndRefusesWrites) {
  Start(app::Settings{});
  EXPECT_EQ(Send("GET", "/api/v1/storage-roots").body, "[]\n");
  EXPECT_EQ(Send("POST", "/api/v1/storage-roots").status, 405);
}

}  // namespace
}  // namespace velk::testing
