/*
 * Runs the fence service over a test environment and checks that the stored rows and the in-memory
 * index stay in step. Tests change fences through service calls or map events, then look at both
 * sides: position queries and FenceIds show the index, while Count, LoadFence and SearchFence show
 * the table. Database failures come from a fault armed on the connection for statements with a
 * given text, and cleared again after the call. Start-up is tested with a second service over the
 * same environment, which has to build its index from the stored rows.
 */
#include "internal/fence/logic/fence.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/fence/logic/testing_env.h"
#include "internal/fence/mq/eventbus/map_operate/map_operate.h"

namespace vek::fence {
namespace {

using testing::EnabledParam;
using testing::FenceEnv;
using testing::Rect;
using testing::Zigzag;
using Want = std::vector<uint32_t>;

class FenceServiceTest : public ::testing::Test {
 protected:
  // The maps are put before InitFenceManager because the start creates managers only for the maps
  // it can query then. Without a manager, added fences would be stored but not indexed.
  FenceServiceTest() {
    env_.PutMap(1, "Default");
    env_.PutMap(5);
    env_.svc().InitFenceManager();
  }

  // Calls the event handler directly, so its effects can be checked on the next line. The handler
  // hands no status back here; a failure shows only in the log and in the state left behind.
  void Event(map_operate::Operate op, std::vector<uint32_t> ids) {
    mq::ProcessMapOperate(env_.svc(), env_.ctx(), {op, std::move(ids)});
  }

  // GoogleTest builds a new fixture for each test, which is why the tests can compare row counts
  // with absolute numbers.
  FenceEnv env_;
};

TEST_F(FenceServiceTest, StoresAndIndexesUpdatesKeepTheMap) {
  const uint32_t id = env_.Add(5, {Rect(0, 0, 10, 10)});
  // The arguments are uid, map id, x and y: here the point (5, 5) on map 5.
  EXPECT_EQ(env_.At("t", 5, 5, 5), Want{id});

  Param moved = EnabledParam({Rect(20, 0, 30, 10)});
  moved.name = "moved";
  moved.user_data = Json{{"k", 1}};
  // The update input carries only the fence id and the new parameters, so the map id checked below
  // has to come from the stored fence.
  ASSERT_TRUE(env_.svc().UpdateFence(env_.ctx(), {id, moved}));
  auto loaded = env_.svc().LoadFence(env_.ctx(), {id});
  ASSERT_TRUE(loaded && loaded->record);
  EXPECT_EQ(loaded->record->map_id, 5u);
  EXPECT_EQ(Json(*loaded->record), Json(Fence{id, 5, moved}));
  EXPECT_EQ(env_.At("t", 5, 5, 5), Want{});
  // x = 25 lies in the moved box, 20 to 30, so the index has followed the update as well as the
  // table.
  EXPECT_EQ(env_.At("t", 5, 25, 5), Want{id});

  ASSERT_TRUE(env_.svc().DeleteFence(env_.ctx(), {id}));
  EXPECT_EQ(env_.At("t", 5, 25, 5), Want{});
  // Loading an id that is gone succeeds with an empty record, whereas deleting or updating it, as
  // below, is a kNotFound error.
  EXPECT_FALSE(env_.svc().LoadFence(env_.ctx(), {id})->record);

  for (auto st : {env_.svc().DeleteFence(env_.ctx(), {id}),
                  env_.svc().UpdateFence(env_.ctx(), {id, moved})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kNotFound);
  }
}

// The cases share one fence, so each also relies on the failed writes before it having left the
// row and the index entry alone.
TEST_F(FenceServiceTest, FailedWritesLeaveTheIndexUnchanged) {
  const uint32_t id = env_.Add(5, {Rect(0, 0, 10, 10)});
  const struct {
    const char* sql;
    std::function<Status()> write;
  } cases[] = {
      {"INSERT",
       [&]() -> Status {
         // AddFence yields a result with a value, not a plain Status; it is reduced to its status
         // so that all cases fit one function type.
         auto r = env_.svc().AddFence(env_.ctx(),
                                      {5, EnabledParam({Rect(20, 0, 30, 9)})});
         return r ? OkStatus() : Status(r.error());
       }},
      {"UPDATE",
       [&] {
         return env_.svc().UpdateFence(
             env_.ctx(), {id, EnabledParam({Rect(20, 0, 30, 9)})});
       }},
      {"DELETE", [&] { return env_.svc().DeleteFence(env_.ctx(), {id}); }},
      {"DELETE",
       [&] { return env_.svc().DeleteFenceByMapIds(env_.ctx(), {{5}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    env_.conn().InjectFault({1, c.sql, Code::kDbOperationError});
    Status st = c.write();
    // Cleared before the checks, so that neither they nor the next case run into the fault.
    env_.conn().InjectFault({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kDbOperationError);
    EXPECT_EQ(env_.svc().index().FenceIds(5), Want{id});
    EXPECT_EQ(env_.At("t", 5, 5, 5), Want{id});
    // (25, 5) lies in the box that the failed add and update tried to write. An empty answer shows
    // that the new outline was not indexed ahead of the database write.
    EXPECT_EQ(env_.At("t", 5, 25, 5), Want{});
    EXPECT_EQ(env_.Count(), 1);
  }
}

TEST_F(FenceServiceTest, MapEvents) {
  env_.Add(5, {Rect(0, 0, 10, 10)});
  env_.Add(5, {Rect(0, 0, 20, 20)});
  const uint32_t keep = env_.Add(1, {Rect(100, 100, 110, 110)});
  Event(map_operate::Operate::kDeleted, {5});
  EXPECT_EQ(env_.At("t", 5, 5, 5), Want{});
  EXPECT_FALSE(env_.svc().index().HasMap(5));
  // Three fences were stored, two of them on map 5; only the one on map 1 remains.
  EXPECT_EQ(env_.Count(), 1);

  // A new map gets an empty index: its fences match at once.
  env_.PutMap(6);
  // Creates the manager of map 6. Without it the index ignores entries for that map and the query
  // below would find nothing.
  Event(map_operate::Operate::kAdded, {6});
  const uint32_t on6 = env_.Add(6, {Rect(0, 0, 10, 10)});
  EXPECT_EQ(env_.At("t", 6, 5, 5), Want{on6});
  // An update only renames; other operates do nothing.
  Event(map_operate::Operate::kUpdated, {6});
  Event(static_cast<map_operate::Operate>(9), {6});
  EXPECT_EQ(env_.At("t", 6, 5, 5), Want{on6});

  // The reset of map 1 deletes its fences and keeps an empty index.
  EXPECT_EQ(env_.At("t", 1, 105, 105), Want{keep});
  Event(map_operate::Operate::kDeleted, {1});
  EXPECT_EQ(env_.At("t", 1, 105, 105), Want{});
  // No kAdded event comes in between, so this fence can be found only if map 1 still has its
  // manager after the deletion.
  const uint32_t again = env_.Add(1, {Rect(100, 100, 110, 110)});
  EXPECT_EQ(env_.At("t", 1, 105, 105), Want{again});
  EXPECT_EQ(env_.Count(), 2);
}

TEST_F(FenceServiceTest, FailedEventIsLoggedAndDropped) {
  ::vek::testing::ScopedLogCapture log;
  env_.Add(5, {Rect(0, 0, 10, 10)});
  env_.conn().InjectFault({1, "DELETE", Code::kDbOperationError});
  Event(map_operate::Operate::kDeleted, {5});
  env_.conn().InjectFault({});
  EXPECT_NE(log.Text().find("warning process map operate 3, err "),
            std::string::npos)
      << log.Text();
  // The failed delete must not have emptied the index: the fence still answers.
  EXPECT_EQ(env_.At("t", 5, 5, 5).size(), 1u);
}

TEST_F(FenceServiceTest, StartLoadsFencesOfKnownMapsOnly) {
  const uint32_t a = env_.Add(1, {Rect(0, 0, 10, 10)});
  // The last argument is the leave buffer in metres.
  const uint32_t b = env_.Add(5, {Rect(0, 0, 10, 10)}, 2);
  env_.Add(8, {Rect(0, 0, 10, 10)});  // stored, map 8 has no index
  Param off = EnabledParam({Rect(0, 0, 10, 10)});
  off.properties.enable = false;
  ASSERT_TRUE(env_.svc().AddFence(env_.ctx(), {1, off}));
  // A row whose texts do not decode: empty parameters, so disabled.
  ASSERT_TRUE(env_.conn().Exec(
      env_.ctx(),
      "INSERT INTO \"fence\" (\"name\",\"map_id\",\"properties\","
      "\"user_data\") VALUES ('bad', 1, '{\"bounds\":7', '[')"));
  auto bad = env_.svc().SearchFence(env_.ctx(), {{}, {}, "bad", {}});
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->records.size(), 1u);
  // The row is still returned, not dropped: bounds of the wrong type become an empty list, and the
  // user data that does not parse is absent from the JSON.
  EXPECT_EQ(Json(bad->records[0].param),
            Json::parse(R"({"name":"bad","enable":false,"bounds":[],
                "leaveBuffer":0.0})"));

  auto restarted = env_.NewService();
  restarted->InitFenceManager();
  // Only `a` is expected: the disabled fence and the undecodable row are on map 1 too, but neither
  // is enabled.
  EXPECT_EQ(restarted->index().FenceIds(1), Want{a});
  EXPECT_EQ(restarted->index().FenceIds(5), Want{b});
  EXPECT_FALSE(restarted->index().HasMap(8));
}

TEST_F(FenceServiceTest, StartFailuresAreLogged) {
  struct FailingMaps : ::vek::testing::FakeSpaceMap {
    Result<space_map::QuerySpaceMapOutput> QueryMap(
        const Context&, const space_map::QuerySpaceMapInput&) override {
      return Error(Code::kInternalError, "no maps");
    }
  };
  {
    ::vek::testing::ScopedLogCapture log;
    FenceEnv broken(std::make_shared<FailingMaps>());
    broken.svc().InitFenceManager();
    EXPECT_TRUE(log.HasLine(
        "error fences manager init QueryMapDetail failed, err no maps"))
        << log.Text();
    EXPECT_FALSE(broken.svc().index().HasMap(1));
    // The same map failure that the start only logs is returned to the caller here, with its
    // message intact.
    auto st = broken.svc().UpdateOrCreateFenceMap(broken.ctx(), {1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no maps");
  }
  ::vek::testing::ScopedLogCapture log;
  auto restarted = env_.NewService();
  env_.conn().InjectFault({1, "FROM \"fence\"", Code::kDbOperationError});
  restarted->InitFenceManager();
  env_.conn().InjectFault({});
  EXPECT_NE(log.Text().find("error fences manager init QueryFences failed"),
            std::string::npos)
      << log.Text();
  // The managers are created before the fences are read, so a failure of the second step leaves
  // them in place and later adds can still be indexed.
  EXPECT_TRUE(restarted->index().HasMap(5)) << "managers stay, empty";
}

TEST_F(FenceServiceTest, SearchPagesAndFilters) {
  // Gives 20 fences on map 1 and 5 on map 5.
  for (int i = 0; i < 25; ++i) env_.Add(i < 20 ? 1 : 5, {Rect(0, 0, 1, 1)});
  auto first = env_.svc().SearchFence(env_.ctx(), {});
  ASSERT_TRUE(first);
  // With no page given, 20 records come back, while the total still counts all 25 matches.
  EXPECT_EQ(first->records.size(), 20u);
  EXPECT_EQ(first->page.total, 25);
  auto map5 = env_.svc().SearchFence(env_.ctx(), {{}, {5}, "", {10, 1, ""}});
  ASSERT_TRUE(map5);
  EXPECT_EQ(map5->records.size(), 5u);
  // Page size 0 lifts the limit: all 25 records come, where the default page stops at 20.
  auto all = env_.svc().SearchFence(env_.ctx(), {{}, {1, 5}, "f", {0, 1, ""}});
  EXPECT_EQ(all->records.size(), 25u);

  auto too_big = env_.svc().SearchFence(env_.ctx(), {{}, {}, "", {101, 1, ""}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, Code::kValidationFailed);
  EXPECT_EQ(too_big.error().message, db::kPageSizeMessage);

  env_.conn().InjectFault({1, "SELECT", Code::kDbOperationError});
  auto failed = env_.svc().SearchFence(env_.ctx(), {});
  env_.conn().InjectFault({});
  ASSERT_FALSE(failed);
  // A search reports a database failure as kInternalError, unlike the writes tested above, which
  // pass kDbOperationError through.
  EXPECT_EQ(failed.error().code, Code::kInternalError);
}

TEST_F(FenceServiceTest, NonFiniteParametersAreRefused) {
  Param p = EnabledParam({Rect(0, 0, 1, 1)}, NAN);
  auto r = env_.svc().AddFence(env_.ctx(), {5, p});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  EXPECT_EQ(env_.Count(), 0);
}

// The outline check runs before the table is touched, for an add and for an
// update (before the fence is even looked up), and the refusal names the
// fault.
TEST_F(FenceServiceTest, OutlinesAreCheckedBeforeAnythingIsStored) {
  const uint32_t id = env_.Add(5, {Rect(0, 0, 10, 10)});
  // In the bow-tie the edges (0,0)-(4,4) and (4,0)-(0,4) meet where y = x and y = 4 - x, hence (2,
  // 2). The case without a ring is a disabled fence: add and update check those too, while the
  // start skips them.
  const struct {
    const char* name;
    Param param;
    std::string message;
  } cases[] = {
      {"the zigzag of 10,000 points", EnabledParam({Zigzag(10000)}, 5),
       "bounds has 10000 points, more than the 5000 a fence may have"},
      {"a bow-tie", EnabledParam({{{0, 0}, {4, 4}, {4, 0}, {0, 4}}}, 5),
       "bounds[0] crosses itself at (2, 2)"},
      {"a disabled fence with no ring", Param{}, "bounds has no ring"},
      {"a leave buffer beyond the map", EnabledParam({Rect(0, 0, 1, 1)}, 1e300),
       "leaveBuffer must be a finite number of at most 10000000 m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = env_.svc().AddFence(env_.ctx(), {5, c.param});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, Code::kInvalidParameter);
    EXPECT_EQ(added.error().message, c.message);
    // No fence has the id `id + 100`. If the lookup came first, that update would answer kNotFound
    // instead of kInvalidParameter.
    for (uint32_t target : {id, id + 100}) {
      auto st = env_.svc().UpdateFence(env_.ctx(), {target, c.param});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, Code::kInvalidParameter);
      EXPECT_EQ(st.error().message, c.message);
    }
    EXPECT_EQ(env_.Count(), 1);
    EXPECT_EQ(env_.svc().index().FenceIds(5), Want{id});
    EXPECT_EQ(env_.At("t", 5, 5, 5), Want{id});
    auto stored = env_.svc().LoadFence(env_.ctx(), {id});
    ASSERT_TRUE(stored && stored->record);
    EXPECT_EQ(stored->record->param.properties.bounds,
              Polygon{Rect(0, 0, 10, 10)});
  }
}

// Rows that an earlier version stored without the checks: each enabled one
// is left out of the index with an ERROR line naming it, and the start goes
// on to load and serve the others.
TEST_F(FenceServiceTest, StartLeavesOutFencesThatFailTheChecks) {
  const uint32_t kept = env_.Add(1, {Rect(0, 0, 10, 10)}, 2);
  // Writes the row by SQL because AddFence would refuse these outlines. A failed ASSERT leaves
  // only the lambda, not the test; the count of five rows below catches a missing one.
  auto put = [&](const std::string& name, const Properties& p) {
    ASSERT_TRUE(env_.conn().Exec(
        env_.ctx(),
        "INSERT INTO \"fence\" (\"name\",\"map_id\",\"properties\","
        "\"user_data\") VALUES (?, 1, ?, 'null')",
        {db::Value(name), db::Value(Json(p).dump())}));
  };
  put("zigzag", EnabledParam({Zigzag(10000)}, 5).properties);
  put("bow-tie", EnabledParam({{{0, 0}, {4, 4}, {4, 0}, {0, 4}}}).properties);
  put("far", EnabledParam({{{0, 0}, {1e300, 0}, {1, 1}}}).properties);
  Properties off = EnabledParam({Zigzag(10000)}, 5).properties;
  off.enable = false;
  put("disabled zigzag", off);
  auto rows = env_.svc().SearchFence(env_.ctx(), {{}, {1}, "", {0, 1, ""}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->records.size(), 5u);
  std::map<std::string, uint32_t> ids;
  // The database assigned the ids, so they are looked up by name for the expected log lines.
  for (const Fence& f : rows->records) ids[f.param.name] = f.id;

  ::vek::testing::ScopedLogCapture log;
  auto restarted = env_.NewService();
  restarted->InitFenceManager();
  EXPECT_EQ(restarted->index().FenceIds(1), Want{kept});
  const std::string text = log.Text();
  for (const auto& [name, why] :
       std::vector<std::pair<std::string, std::string>>{
           {"zigzag",
            "bounds has 10000 points, more than the 5000 a fence may have"},
           {"bow-tie", "bounds[0] crosses itself at (2, 2)"},
           {"far",
            "bounds[0][1] lies outside the map's coordinate range of "
            "±10000000 m"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(log.HasLine(
        fmt::format("error fence {} \"{}\" of map 1 is not loaded: {}",
                    ids[name], name, why)))
        << text;
  }
  // The disabled fence has the same oversized outline, but it would not be indexed anyway, so the
  // start must not report it.
  EXPECT_EQ(text.find("disabled zigzag"), std::string::npos) << text;
  // This query has to come first: the new service knows no previous fences for "t", and the leave
  // buffer counts only for a fence that already held the device.
  auto at = restarted->QueryInFences(env_.ctx(), {"t", 1, {5, 5}});
  ASSERT_TRUE(at);
  EXPECT_EQ(testing::Ids(*at), Want{kept});
  // 1.5 m outside the edge x = 0, within the buffer of 2 m.
  auto held = restarted->QueryInFences(env_.ctx(), {"t", 1, {-1.5, 5}});
  EXPECT_EQ(testing::Ids(*held), Want{kept}) << "its leave buffer still holds";

  // A left-out fence stays stored: mended by an update, it is indexed.
  ASSERT_TRUE(restarted->UpdateFence(
      env_.ctx(), {ids["bow-tie"], EnabledParam({Rect(20, 0, 30, 10)})}));
  // The kept fence and the mended bow-tie. The update goes through the restarted service because
  // each service has its own index.
  EXPECT_EQ(restarted->index().FenceIds(1).size(), 2u);
}

}  // namespace
}  // namespace vek::fence
