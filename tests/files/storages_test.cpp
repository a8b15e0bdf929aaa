// What the storages API refuses before it asks the database: the body, then the path's rules in their order. The
// database behind the handlers is a closed loopback port, so a refusal that came too late shows as a 500.
#include "files/storages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "module/errors/errors.hpp"
#include "platform/orm/db.hpp"
#include "platform/sql/pool.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/response_recorder.hpp"

namespace velk::files {
namespace {

namespace stdfs = std::filesystem;

// `roots/media` and the file `roots/plain.txt` inside the storage roots.
class StorageTree {
 public:
  StorageTree() {
    std::string pattern = (stdfs::temp_directory_path() / "velk-storages-XXXXXX").string();
    // Resolved because tests compare stored paths, which are real directories, with strings built
    // from this base.
    base_ = stdfs::canonical(::mkdtemp(pattern.data())).string();
    stdfs::create_directories(base_ + "/roots/media");
    std::ofstream(base_ + "/roots/plain.txt") << "text";
  }
  ~StorageTree() {
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }
  // A copy would hold the same path, and the first of the two destroyed would remove the tree
  // under the other.
  StorageTree(const StorageTree&) = delete;
  StorageTree& operator=(const StorageTree&) = delete;

  /// `text` with "{roots}" standing for the roots directory.
  std::string With(std::string text) const {
    // Each pass searches from the start again, which ends only because the inserted path doesn't
    // contain "{roots}" itself. With a base of /tmp/b, "{roots}/none:{roots}" becomes
    // "/tmp/b/roots/none" after one pass and "/tmp/b/roots/none:/tmp/b/roots" after two.
    for (auto at = text.find("{roots}"); at != std::string::npos; at = text.find("{roots}"))
      text.replace(at, 7, base_ + "/roots");
    return text;
  }

 private:
  std::string base_;
};

sql::Options Unreachable() {
  sql::Options options;
  options.host = "127.0.0.1";
  options.port = 1;
  options.user = "nobody";
  options.timeout = std::chrono::seconds(1);
  return options;
}

struct BodyCase {
  std::string name;
  std::string body;  // "{roots}" stands for the roots directory
  int status;
  std::string message;        // the raised error's message
  bool whole_message = true;  // false: `message` is the message's beginning

  // GoogleTest prints a parameter through this operator, so a failure shows the case's name
  // instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }
};

class CreateStorageRefuses : public ::testing::TestWithParam<BodyCase> {
 protected:
  StorageTree tree_;
  // Stands before db_ because members are built in declaration order and db_ takes the pool;
  // destruction runs the other way, so db_ goes first.
  sql::Pool pool_{Unreachable()};
  orm::DB db_{pool_};
};

TEST_P(CreateStorageRefuses, BeforeAnyStatement) {
  const BodyCase& c = GetParam();
  StorageOptions options;
  // The tree's directory gets a new name in each run, so the roots can only be filled in here, as
  // with the body below.
  options.roots = StorageRoots(tree_.With("{roots}"));
  const StorageHandlers handlers(db_, "/api/v1", std::move(options));
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/api/v1/storages";
  r.body = tree_.With(c.body);
  testing::ResponseRecorder w;
  // Stays 0 when the handler raises nothing, so a body accepted by mistake fails the comparison
  // with the expected status.
  int status = 0;
  std::string message;
  try {
    handlers.storagesIndex(w, r);
  } catch (const errors::StatusError& e) {
    status = e.httpStatus();
    message = e.what();
  } catch (const errors::MetaError& e) {
    status = e.httpStatus();
    message = e.what();
  }
  // The message is printed on a mismatch, which tells a refusal by another rule from a database
  // error.
  EXPECT_EQ(status, c.status) << message;
  if (c.whole_message) {
    EXPECT_EQ(message, c.message);
  } else {
    // A raised message shorter than the expected beginning is compared whole and fails; substr
    // from 0 doesn't throw.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
  }
  // The refusal must leave the handler as an exception only, with no status written to the
  // response beforehand.
  EXPECT_EQ(w.status, 0);
}

const std::string kDecoding = "Error decoding JSON: ";

INSTANTIATE_TEST_SUITE_P(
    Storages, CreateStorageRefuses,
    ::testing::Values(
        BodyCase{"blanks only", " \r\n\t", 400, kDecoding + "the body is empty, a JSON object was expected"},
        BodyCase{"cut short", R"({"AbsolutePath": "/)", 400, kDecoding, false},
        BodyCase{"a second document after the object", R"({"AbsolutePath": "{roots}/media"} {})", 400, kDecoding,
                 false},
        BodyCase{"not UTF-8", "{\"AbsolutePath\": \"/\xFF\"}", 400, kDecoding, false},
        BodyCase{"null", "null", 400, kDecoding + "the body must be a JSON object"},
        BodyCase{"a bare string", R"("{roots}/media")", 400, kDecoding + "the body must be a JSON object"},
        BodyCase{"an array holding the object", R"([{"AbsolutePath": "{roots}/media"}])", 400,
                 kDecoding + "the body must be a JSON object"},
        BodyCase{"path null", R"({"AbsolutePath": null})", 400, kDecoding + "AbsolutePath must be a string"},
        BodyCase{"path an object", R"({"AbsolutePath": {"path": "/"}})", 400,
                 kDecoding + "AbsolutePath must be a string"},
        BodyCase{"path nested only", R"({"Storage": {"AbsolutePath": "{roots}/media"}})", 400, "missing AbsolutePath"},
        // The rules in their order: each body breaks the named rule and every later one.
        BodyCase{"relative and climbing", R"({"AbsolutePath": "../roots"})", 400,
                 "invalid AbsolutePath: must be absolute"},
        BodyCase{"a NUL byte", R"({"AbsolutePath": "{roots}/media\u0000/x"})", 400,
                 "invalid AbsolutePath: must not contain a NUL byte"},
        BodyCase{"dot-dot to a missing directory", R"({"AbsolutePath": "{roots}/media/../none"})", 400,
                 "invalid AbsolutePath: must not have a \".\" or \"..\" segment"},
        BodyCase{"trailing dot", R"({"AbsolutePath": "{roots}/media/."})", 400,
                 "invalid AbsolutePath: must not have a \".\" or \"..\" segment"},
        BodyCase{"trailing doubled slash", R"({"AbsolutePath": "{roots}/media//"})", 400,
                 "invalid AbsolutePath: must not have a doubled \"/\""},
        BodyCase{"escaped slashes are slashes", R"({"AbsolutePath": "{roots}\/\/media"})", 400,
                 "invalid AbsolutePath: must not have a doubled \"/\""},
        BodyCase{"a file with a trailing slash", R"({"AbsolutePath": "{roots}/plain.txt/"})", 400,
                 "invalid AbsolutePath: must be an existing directory"},
        BodyCase{"above the roots", R"({"AbsolutePath": "{roots}/../"})", 400,
                 "invalid AbsolutePath: must not have a \".\" or \"..\" segment"},
        BodyCase{"the roots' parent", R"({"AbsolutePath": "/"})", 400,
                 "invalid AbsolutePath: must be inside one of the storage roots"}),
    testing::CaseName{});

// The body is left empty and only the flag is set. A handler that decoded first would complain of
// an empty body with 400, so 413 shows that the flag is looked at before the body.
TEST(CreateStorage, ABodyOverTheLimitIsRefusedUnread) {
  sql::Pool pool(Unreachable());
  orm::DB db(pool);
  const StorageHandlers handlers(db, "/api/v1", StorageOptions{});
  http::Request r;
  r.method = "POST";
  r.body_too_large = true;
  testing::ResponseRecorder w;
  try {
    handlers.storagesIndex(w, r);
    // Without this line the test would pass when nothing is raised, as the expectations below run
    // only in the catch.
    ADD_FAILURE() << "accepted";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.httpStatus(), 413);
    EXPECT_EQ(std::string(e.what()), "request body too large");
  }
}

// VELK_STORAGE_ROOTS as written by hand: empty entries are nothing, a root that does not resolve admits nothing, and
// the others still count.
struct RootsCase {
  std::string name;
  std::string roots;  // "{roots}" stands for the roots directory
  // Tells whether the list has an entry at all, not whether an entry resolves: "{roots}/none"
  // counts as configured though it admits nothing.
  bool configured;
  int status;  // checking "{roots}/media"

  friend std::ostream& operator<<(std::ostream& os, const RootsCase& c) { return os << c.name; }
};

class StorageRootsList : public ::testing::TestWithParam<RootsCase> {
 protected:
  StorageTree tree_;
};

TEST_P(StorageRootsList, AdmitsWhatItNames) {
  const RootsCase& c = GetParam();
  const StorageRoots roots(tree_.With(c.roots));
  EXPECT_EQ(roots.Configured(), c.configured);
  // The path is given without a trailing slash, while the stored form expected below ends in one.
  const StoragePathCheck check = roots.Check(tree_.With("{roots}/media"));
  EXPECT_EQ(check.status, c.status) << check.problem;
  // A status of 0 means accepted, and only then is there a stored path to compare.
  if (c.status == 0) {
    EXPECT_EQ(check.stored, tree_.With("{roots}/media/"));
  }
}

// The two kinds of refusal differ: 403 when the list names no root, as with "" or "::", and 400
// when it names some but none admits the path. In "{roots}/none:{roots}" the first entry doesn't
// resolve and the second still admits `media`. The last case shows that a root admits itself, not
// just what lies below it.
INSTANTIATE_TEST_SUITE_P(Storages, StorageRootsList,
                         ::testing::Values(RootsCase{"unset", "", false, 403},
                                           RootsCase{"separators only", "::", false, 403},
                                           RootsCase{"one root", "{roots}", true, 0},
                                           RootsCase{"with a trailing slash", "{roots}/", true, 0},
                                           RootsCase{"among empty entries", ":{roots}::", true, 0},
                                           RootsCase{"after a missing one", "{roots}/none:{roots}", true, 0},
                                           RootsCase{"only a missing one", "{roots}/none", true, 400},
                                           RootsCase{"a file as the root", "{roots}/plain.txt", true, 400},
                                           RootsCase{"the directory itself", "{roots}/media", true, 0}),
                         testing::CaseName{});

}  // namespace
}  // namespace velk::files
