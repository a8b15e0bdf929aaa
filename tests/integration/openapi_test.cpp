// docs/openapi.yaml against the routes the service registers: neither may drift from the other.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "tests/integration/service_fixture.hpp"

namespace velk::testing {
namespace {

using RouteSet = std::set<std::string>;  // "GET /api/v1/files/{fileID}"

// Keys of a path item that count as operations. Its other keys, such as "parameters" or "summary",
// are not looked up and so cannot appear as routes.
constexpr const char* kOperations[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// The lambda takes an unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

YAML::Node Document() { return YAML::LoadFile(VELK_SOURCE_DIR "/docs/openapi.yaml"); }

class OpenApi : public ServiceFixture {};

TEST_F(OpenApi, ListsExactlyTheRoutesTheServiceRegisters) {
  RouteSet registered;
  for (const mux::RouteInfo& route : service_->Router().Routes()) {
    // A route without methods would add nothing to the set below, so the comparison could not
    // notice it.
    ASSERT_FALSE(route.methods.empty()) << route.path_template << " takes every method: list them on the route";
    for (const std::string& method : route.methods) registered.insert(method + " " + route.path_template);
  }
  RouteSet documented;
  const YAML::Node document = Document();
  for (const auto& path : document["paths"])
    for (const char* operation : kOperations)
      if (path.second[operation]) documented.insert(Upper(operation) + " " + path.first.as<std::string>());
  // A new route shows up here until docs/openapi.yaml describes it.
  EXPECT_EQ(documented, registered);
}

TEST_F(OpenApi, DocumentIsOpenApi31WithRepliesAndResolvableReferences) {
  const YAML::Node document = Document();
  // rfind from position 0 can match at the start alone, which makes this a prefix test: "3.1.0"
  // gives 0, "3.0.3" gives npos.
  EXPECT_EQ(document["openapi"].as<std::string>().rfind("3.1", 0), 0u);
  EXPECT_EQ(document["components"]["securitySchemes"]["bearerToken"]["scheme"].as<std::string>(), "bearer");
  ASSERT_TRUE(document["components"]["schemas"]["Status"]);
  for (const auto& path : document["paths"])
    for (const char* operation : kOperations)
      if (const YAML::Node op = path.second[operation]) {
        EXPECT_TRUE(op["responses"] && op["responses"].size() > 0) << operation << " " << path.first;
      }

  // Every "$ref": "#/a/b/c" names a node of the document.
  std::function<void(const YAML::Node&)> check = [&](const YAML::Node& node) {
    // Scalars and nulls match neither branch and end the recursion.
    if (node.IsMap()) {
      for (const auto& entry : node) {
        if (entry.first.as<std::string>() == "$ref") {
          const std::string ref = entry.second.as<std::string>();
          // A failed ASSERT returns from this call of the lambda, not from the test, so its
          // callers go on and one run can report several bad references.
          ASSERT_EQ(ref.rfind("#/", 0), 0u) << ref;
          // Assigning one yaml-cpp Node to another alters the data it refers to, so walking
          // `document` itself would damage it for the next reference. Each walk gets its own copy.
          YAML::Node target = YAML::Clone(document);
          std::size_t start = 2;
          // For "#/components/schemas/Status" (27 characters) the segments start at 2, 13 and 21;
          // the last finds no slash, takes 27 as its end and sets start to 28, which stops the
          // loop. A trailing slash yields an empty key, looked up like the others.
          while (start <= ref.size()) {
            const std::size_t slash = std::min(ref.find('/', start), ref.size());
            target = target[ref.substr(start, slash - start)];
            ASSERT_TRUE(target) << "unresolved " << ref;
            start = slash + 1;
          }
        } else {
          check(entry.second);
        }
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) check(item);
    }
  };
  check(document);
}

}  // namespace
}  // namespace velk::testing
