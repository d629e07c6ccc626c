/*
 * Checks typed YAML parsing with dotted lookup, the error codes of failed loads, and the scoped
 * swap of the process-wide adapter.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>

namespace vek::config {
namespace {

// The quoted "1" must stay text while the bare 7 and the list's 2 become numbers.
TEST(ConfigTest, YamlTypesAndDottedLookup) {
  auto doc = ParseYaml(R"(
server:
  address: ":8080"
  errorLogEnabled: false
  maxIdle: "1"
  limit: 7
  ratio: 0.5
  list: [a, 2]
logger:
  file: "{Y-m-d}.log"
)");
  ASSERT_TRUE(doc) << doc.error().ToString();
  const struct {
    const char* path;
    Json want;
  } cases[] = {
      {"server.address", ":8080"},    {"server.errorLogEnabled", false},
      {"server.maxIdle", "1"},        {"server.limit", 7},
      {"server.ratio", 0.5},          {"server.list.1", 2},
      {"logger.file", "{Y-m-d}.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto v = Lookup(*doc, c.path);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.want);
  }
  // Three ways to miss: an unknown key, a step below a scalar, and an index past the end of a
  // two-element list.
  EXPECT_FALSE(Lookup(*doc, "server.missing"));
  EXPECT_FALSE(Lookup(*doc, "server.address.deeper"));
  EXPECT_FALSE(Lookup(*doc, "server.list.9"));
}

TEST(ConfigTest, ParseFailureIsCoded) {
  EXPECT_EQ(ParseYaml("a: [1, 2").error().code, Code::kInvalidConfiguration);
}

TEST(ConfigTest, MissingResourceFileIsRememberedError) {
  ResourceFileAdapter a("manifest/config/none.yaml");
  EXPECT_EQ(a.Get({}, "x").error().code, Code::kMissingConfiguration);
  // Get already ran the single load, so Data must return the stored error.
  EXPECT_EQ(a.Data({}).error().code, Code::kMissingConfiguration);
}

TEST(ConfigTest, ScopedAdapterRestores) {
  {
    ScopedAdapter s(std::make_shared<MemoryAdapter>(Json{{"a", {{"b", 3}}}}));
    EXPECT_EQ(String({}, "a.b"), "3");
  }
  // With the scope closed, the earlier adapter has no "a.b", so the default comes back.
  EXPECT_EQ(String({}, "a.b", "def"), "def");
}

}  // namespace
}  // namespace vek::config
