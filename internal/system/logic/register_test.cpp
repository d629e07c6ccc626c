/*
 * Checks that registration puts the very objects it returns into the registry, and that two of
 * them work when called through it.
 */
#include "internal/system/logic/register.h"

#include <gtest/gtest.h>

#include "common/cache/adapter_memory.h"
#include "common/testing/schema_db.h"
#include "internal/service/services.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::system {
namespace {

TEST(RegisterTest, FillsTheFourSlotsWithWorkingServices) {
  // Restore the empty slots afterwards.
  service::ScopedOverride<IConfig> c(nullptr);
  service::ScopedOverride<IDict> d(nullptr);
  service::ScopedOverride<IResource> r(nullptr);
  service::ScopedOverride<IStatus> s(nullptr);
  FakeClock clock;
  ::vek::testing::SchemaDb db{ddl::SystemTables()};
  auto services = RegisterSystemServices(
      db.conn(), cache::Cache(cache::AdapterMemory::Create(clock, false)),
      (db.dir().path() / "data").string(), clock);
  // Addresses are compared, so an equal but separate instance in a slot would fail.
  EXPECT_EQ(&service::Config(), services.config.get());
  EXPECT_EQ(&service::Dict(), services.dict.get());
  EXPECT_EQ(&service::Resource(), services.resource.get());
  EXPECT_EQ(&service::Status(), services.status.get());

  Context ctx;
  // A write and read back through the slot shows that the DAO behind it reaches the migrated
  // table.
  ASSERT_TRUE(service::Config().UpsetConfig(ctx, {"open.x", 1}));
  EXPECT_EQ(service::Config().LoadConfig(ctx, {"open.x"})->value, 1);
  ASSERT_TRUE(services.status->Tick(ctx));
  // The fake clock is not advanced, so the start time taken at registration still equals the
  // current time.
  EXPECT_EQ(service::Status().LoadStartTime(ctx)->time, clock.NowSec());
}

}  // namespace
}  // namespace vek::system
