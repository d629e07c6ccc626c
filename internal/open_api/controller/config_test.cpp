// The settings registration of the open API against the real settings store
// over a temporary database and a memory store: what it refuses writes
// nothing, and what it writes is seen at once by readers through the cache.
#include "internal/open_api/controller/config.h"

#include <gtest/gtest.h>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/service/services.h"
#include "internal/system/controller/controller.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::open_api::controller::config {
namespace {

using nlohmann::json;
namespace v1 = openapi::config::v1;

class AddConfigsTest : public ::testing::Test {
 protected:
  AddConfigsTest()
      : dao_(std::make_shared<system::dao::ConfigDao>(db_.conn(), clock_)),
        cache_(cache::AdapterMemory::Create(clock_, false)),
        override_(std::make_shared<system::sConfig>(dao_, cache_)),
        controller_(std::make_shared<system::ControllerV1>(), cache_) {}

  // The value a cached reader sees (null for a key known to be absent).
  json Cached(const std::string& key) {
    system::QueryConfigOutput out;
    EXPECT_TRUE(service::Config().QueryCacheConfig(ctx_, {{key}, ""}, out));
    return out.records.empty() ? json() : out.records.front().value;
  }
  json Stored(const std::string& key) {
    auto out = service::Config().LoadConfig(ctx_, {key});
    EXPECT_TRUE(out);
    return out ? out->value : json();
  }

  FakeClock clock_;
  Context ctx_;
  ::vek::testing::SchemaDb db_{system::ddl::SystemTables()};
  std::shared_ptr<system::dao::ConfigDao> dao_;
  cache::Cache cache_;
  service::ScopedOverride<IConfig> override_;
  ControllerV1 controller_;
};

TEST_F(AddConfigsTest, RefusedListsWriteNothing) {
  const struct {
    const char* name;
    std::vector<v1::ConfigRecord> configs;
  } cases[] = {
      {"empty list", {}},
      {"one h5. key among open. keys",
       {{"open.e2e.a", json{{"x", 1}}, json()}, {"h5.b", 1, json()}}},
      {"a key of no open prefix", {{"system.c", 1, json()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = controller_.AddConfigs(ctx_, {c.configs});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  }
  EXPECT_TRUE(Stored("open.e2e.a").is_null());
  EXPECT_TRUE(Stored("h5.b").is_null());
}

TEST_F(AddConfigsTest, CachedReadersSeeTheWrittenKeysAtOnce) {
  // A placeholder of a key read while absent, and a cached stored object.
  ASSERT_TRUE(dao_->UpsertAll(ctx_, {{"open.kept", R"({"a":1})", ""}}));
  EXPECT_TRUE(Cached("open.new").is_null());
  EXPECT_EQ(Cached("open.kept"), (json{{"a", 1}}));

  ASSERT_TRUE(controller_.AddConfigs(
      ctx_, {{{"open.new", json{{"n", 5}}, json{{"name", "new"}}},
              {"open.kept", json{{"a", 2}, {"b", 3}}, json()}}}));
  EXPECT_EQ(Cached("open.new"), (json{{"n", 5}}));
  // Stored fields win, given ones are added.
  EXPECT_EQ(Cached("open.kept"), (json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(Stored("open.kept"), (json{{"a", 1}, {"b", 3}}));
}

}  // namespace
}  // namespace vek::open_api::controller::config
