/*
 * Tests the debugging side of the location service against fake devices, a fake clock and a schema
 * database. The cases set a debug choice and read it back through the status call and the debug
 * manager, and compare what was written to the gateway. Others feed anchor range events through
 * the registered callback, or send positions through the whole pipeline to see wall matching start
 * and be forgotten.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/log_capture.h"
#include "common/testing/schema_db.h"
#include "internal/location/logic/location.h"
#include "internal/location/logic/testing/pipeline_world.h"
#include "internal/location/logic/wall/testing/features.h"
#include "internal/location/model/ddl/tables.h"
#include "utility/device/uid.h"

namespace vek::location {
namespace {

namespace im = iot::model;

class LocationDebugTest : public ::testing::Test {
 protected:
  LocationDebugTest() {
    for (const char* t : {"t1", "t2"}) devices().AddDevice(t, DeviceType::kTag);
    for (const char* a : {"a1", "a2"}) {
      devices().AddDevice(a, DeviceType::kAnchor);
    }
    // Answers every gateway write with success until a test sets write_error_, which then becomes
    // the result of each later write.
    devices().fake()->OnAsyncInvokeService(
        [this](const im::AsyncInvokeDeviceServiceInput&,
               im::AsyncInvokeDeviceServiceOutput& out) -> Status {
          if (write_error_) return *write_error_;
          out.ReqId = "r1";
          return OkStatus();
        });
  }
  testing::DeviceWorld& devices() { return world_.devices; }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Context ctx_;
  vek::testing::ScopedLogCapture log_;
  testing::PipelineWorld world_;
  vek::testing::SchemaDb db_{ddl::LocationTables()};
  // Shared with the service, so a test can read what the service's callback stored.
  std::shared_ptr<AnchorDiagStore> diag_ =
      std::make_shared<AnchorDiagStore>(world_.clock);
  // Callbacks the service registers land here instead of in a device protocol, and a test calls
  // them by hand.
  std::vector<std::pair<std::string, EventCallback>> registered_;
  std::optional<Error> write_error_;
  // Declared last because it is built from the members above, which are initialised in declaration
  // order; it is also destroyed first, while they still exist.
  sLocation loc_{db_.conn(), diag_, world_.clock, [this] {
                   LocationOptions o;
                   o.frames = world_.Frames();
                   o.bus = &world_.bus;
                   o.register_callback = [this](const Context&, std::string key,
                                                EventCallback cb) {
                     registered_.emplace_back(std::move(key), std::move(cb));
                   };
                   return o;
                 }()};
};

TEST_F(LocationDebugTest, DebugReplacesTheChoiceAndWritesTheGateway) {
  // The braces fill anchors, tags, area, map and the map limit, in that order. The blank anchor is
  // dropped, not refused.
  ASSERT_TRUE(loc_.Debug(ctx_, {{"a2", "", "a1"}, {"t2", "t1"}, 4, 9, true}));
  auto st = loc_.DebugStatus(ctx_, {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->AnchorUids, (std::vector<std::string>{"a2", "a1"}));
  // Tags are kept in a hash set without a fixed order, so they are sorted before comparing; the
  // anchors above are compared in the order given.
  EXPECT_EQ(Sorted(st->TagUids), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(st->AreaId, 4);
  EXPECT_EQ(st->MapId, 9);
  EXPECT_TRUE(loc_.debug_manager().Debugging("t1").debugged);
  EXPECT_EQ(loc_.debug_manager().Debugging("t1").anchors->size(), 2u);

  // Not limited to the map; t1 no longer debugged.
  ASSERT_TRUE(loc_.Debug(ctx_, {{}, {"t2"}, 4, 9, false}));
  EXPECT_EQ(loc_.DebugStatus(ctx_, {})->MapId, 0);
  EXPECT_FALSE(loc_.debug_manager().Debugging("t1").debugged);
  // For a tag that is not debugged the anchor pointer is null, not an empty list.
  EXPECT_FALSE(loc_.debug_manager().Debugging("t1").anchors);
  EXPECT_TRUE(loc_.debug_manager().Debugging("t2").debugged);

  // No tags: off, whatever the anchors; the gateway still hears of it.
  ASSERT_TRUE(loc_.Debug(ctx_, {{"a1", "a2"}, {}, 4, 9, true}));
  st = loc_.DebugStatus(ctx_, {});
  EXPECT_TRUE(st->TagUids.empty());
  EXPECT_TRUE(st->AnchorUids.empty());
  EXPECT_EQ(st->AreaId, 0);

  const auto writes = devices().fake()->AsyncInvokeServiceCalls();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].Uid, "gateway");
  EXPECT_EQ(writes[0].Name, "WriteDebugParam");
  // The gateway gets the tags in the order of the call, t2 before t1, since the message is built
  // from the input and not from the stored set.
  EXPECT_EQ(writes[0].Data,
            (Json{{"anchorUids", {"a2", "a1"}}, {"tagUids", {"t2", "t1"}}}));
  // The anchors of the switch-off call are neither looked up nor sent.
  EXPECT_EQ(writes[2].Data,
            (Json{{"anchorUids", Json::array()}, {"tagUids", Json::array()}}));
}

TEST_F(LocationDebugTest, RefusedAndFailedDebug) {
  // A known choice to start from: each refusal below must leave t1 in place.
  ASSERT_TRUE(loc_.Debug(ctx_, {{}, {"t1"}, 0, 0, false}));
  // Both inputs ask for two devices and find one: the first repeats t1, the second names an anchor
  // that does not exist.
  for (const DebugLocationInput& in :
       {DebugLocationInput{{}, {"t1", "t1"}, 0, 0, false},
        DebugLocationInput{{"nope"}, {"t2"}, 0, 0, false}}) {
    auto st = loc_.Debug(ctx_, in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_EQ(st.error().message, "part device not exist or repeat");
    EXPECT_EQ(loc_.DebugStatus(ctx_, {})->TagUids,
              (std::vector<std::string>{"t1"}));
  }
  // The gateway write fails after the choice was changed.
  write_error_ = Error(Code::kOperationFailed, "gateway offline");
  // The upper-case mode applies to the whole process, so it is reset right after the call and
  // before any assertion could leave the test early.
  utility::EnableUidUpperCase();
  auto st = loc_.Debug(ctx_, {{}, {"t2"}, 0, 0, false});
  utility::testing::ResetUidCaseMode();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gateway offline");
  EXPECT_TRUE(loc_.debug_manager().Debugging("t2").debugged);
  // The failed write was still recorded, and its uid shows that the gateway's name follows the
  // case mode.
  EXPECT_EQ(devices().fake()->AsyncInvokeServiceCalls().back().Uid, "GATEWAY");
}

TEST_F(LocationDebugTest, OperationsNotBuilt) {
  EXPECT_EQ(loc_.DebugMultiMap(ctx_, {}).error().code, Code::kNotSupported);
  EXPECT_EQ(loc_.DebugMultiMapStatus(ctx_).error().code, Code::kNotSupported);
  EXPECT_EQ(loc_.LoadLocationArea(ctx_, {}).error().code,
            Code::kNotImplemented);
  EXPECT_EQ(loc_.UpdateLocationAreaFrequency(ctx_, {}).error().code,
            Code::kNotImplemented);
}

TEST_F(LocationDebugTest, AnchorRangeReports) {
  loc_.ShowAnchorDiag(ctx_);
  loc_.ShowTagDiag(ctx_);
  // Only the anchor diagnostics register a callback; the tag call adds none.
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].first, "anchor_diag");
  const EventCallback& cb = registered_[0].second;
  // Neither event stores anything: the first is empty, the second has another name than
  // "AnchorRange".
  cb(ctx_, Json::object());
  cb(ctx_, {{"uid", "a1"}, {"name", "Pos"}, {"data", {{"uid", "a2"}}}});
  EXPECT_FALSE(diag_->Get("a1", "a2"));
  cb(ctx_, {{"uid", "a1"},
            {"name", "AnchorRange"},
            {"data",
             {{"uid", "a2"},
              {"dis", 3.5},
              {"rxRate", 98},
              {"clockOffset", -1.25},
              {"recentCcpNormalRate", 1}}}});
  // A report stays readable for less than 60 seconds: it is found after 59 and gone one second
  // later.
  world_.clock.Advance(std::chrono::seconds(59));
  auto got = diag_->Get("a1", "a2");
  ASSERT_TRUE(got);
  // OnAnchorDiag fills only the first three values; the time in the fourth comes from the store.
  EXPECT_EQ(*got, (AnchorRange{3.5, 98, -1.25, 1700000000}));
  EXPECT_FALSE(diag_->Get("a2", "a1"));  // directions are separate
  world_.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(diag_->Get("a1", "a2"));
}

// The location service matches positions against the process-wide wall
// models and forgets a tag's matching state when it goes offline.
TEST_F(LocationDebugTest, WallMatchingThroughTheService) {
  constexpr uint32_t kMap = 53001;  // a map of this test only
  // The wall models are shared by the process, so the map id must not be used by another test.
  ASSERT_TRUE(
      wall::UpdateMapWallManager(kMap, wall::fixtures::TwoRoomsWithCorridor()));
  space_map::SpaceMapWithParam m;
  m.id = kMap;
  // The event's "mapId" carries this area id, 77; the service finds the map that has it and puts
  // that map's own id, 53001, in the frame.
  m.param.area_id = 77;
  world_.maps->PutMap(m);
  world_.Name("t1", "Tag 1");
  auto at = [](double x, double y) {
    return Json{{"uid", "t1"},
                {"name", "Pos"},
                {"data", {{"mapId", 77}, {"pos", {x, y, 1}}}}};
  };
  ASSERT_TRUE(loc_.ProcessPosEvent(ctx_, at(5, 5)));
  auto frame = world_.out.Parsed("frame").back();
  EXPECT_EQ(frame.at("data").at("mapId"), kMap);
  // The point (5, 5) lies inside the outline and comes out of the matching unmoved.
  EXPECT_EQ(frame.at("data").at("optPoses"), Json({{5, 5, 1}}));
  auto status = loc_.wall_matcher().Status("t1");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->StatusMap.InArea);

  // An anchor of the same uid is no tag: nothing changes.
  ASSERT_TRUE(loc_.ProcessDeviceOffline(ctx_, {DeviceType::kAnchor, "t1"}));
  EXPECT_TRUE(loc_.wall_matcher().Status("t1")->StatusMap.InArea);
  ASSERT_TRUE(loc_.ProcessDeviceOffline(ctx_, {DeviceType::kTag, "t1"}));
  status = loc_.wall_matcher().Status("t1");
  EXPECT_FALSE(status->StatusMap.InArea);
  // Going offline clears the matching state but keeps the last position.
  EXPECT_EQ(status->Pos, (std::vector<double>{5, 5, 1}));

  // Placed afresh: outside the outline nothing is matched and nothing is
  // pushed.
  const size_t pushes = world_.out.Count("push");
  ASSERT_TRUE(loc_.ProcessPosEvent(ctx_, at(-50, -50)));
  EXPECT_FALSE(
      world_.out.Parsed("frame").back().at("data").contains("optPoses"));
  // Compared with the count taken before the event, because the first position may have pushed
  // already.
  EXPECT_EQ(world_.out.Count("push"), pushes);
  EXPECT_TRUE(log_.HasLine("warning t1 optPos is empty [-50 -50 1]"));
}

}  // namespace
}  // namespace vek::location
