/*
 * Drives the location logic end to end. Placement rows live in a test database that the tests fill
 * and read through a DAO of their own, devices, parameters and links come from a scripted device
 * service, and maps come from a fake map service. A typical test sets up that world, calls
 * sLocation, then checks the answer as well as what was left in the table and the fakes. The
 * fakes, the range store and the clock are shared by the fixture, so steps within one test build
 * on each other, while gtest gives every test a fresh fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/testing/log_capture.h"
#include "common/testing/schema_db.h"
#include "internal/location/dao/map_device_dao.h"
#include "internal/location/logic/location.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/location/model/ddl/tables.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::location {
namespace {

using iot::model::Link;

// An empty `to_local` gives a map without longitude/latitude rows, the case in which WGS84
// coordinates cannot be turned into local ones.
space_map::SpaceMapWithParam MapOf(uint32_t id, space_map::Affine to_local) {
  space_map::SpaceMapWithParam m;
  m.id = id;
  m.param.name = "m" + std::to_string(id);
  m.lng_lat_to_local = std::move(to_local);
  return m;
}

// The parameter document of a device that is switched on. An empty `csr` marks local coordinates,
// which need no map rows.
Json Pos(std::vector<double> p, const char* csr = "") {
  return Json{{"enable", true}, {"pos", p}, {"csr", csr}};
}

// Sets just the two ends, in the order given, so tests can name the same pair both ways round.
Link L(const char* a, const char* b) {
  Link l;
  l.OneUid = a;
  l.TwoUid = b;
  return l;
}

class MapDeviceTest : public ::testing::Test {
 protected:
  // Map 1 has identity rows (x = 1*x + 0*y + 0, y = 0*x + 1*y + 0) and map 2 has none. Other ids,
  // such as 99, stand for maps that do not exist.
  MapDeviceTest() {
    maps_->PutMap(MapOf(1, {{1, 0, 0}, {0, 1, 0}}));
    maps_->PutMap(MapOf(2, {}));
  }

  // Places `uid` directly in the table.
  void Place(const std::string& uid, uint32_t map, const char* props = "") {
    // Skipping the logic under test allows rows it would refuse, such as unregistered uids or
    // properties that are not JSON. A failed ASSERT returns from this helper only; the calling
    // test goes on.
    ASSERT_TRUE(rows_.Upsert(ctx_, {{0, map, 1, uid, props}}));
  }
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded by
  // EXPECT and gives an empty list.
  std::vector<dao::MapDeviceRow> RowsOf(uint32_t map) {
    auto r = rows_.ByMap(ctx_, map, {});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<dao::MapDeviceRow>{};
  }
  // Keeps the order in which the DAO returns the rows. The tests compare it directly, so they also
  // pin that order.
  std::vector<std::string> UidsOn(uint32_t map) {
    std::vector<std::string> out;
    for (const auto& r : RowsOf(map)) out.push_back(r.device_uid);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The DAO and loc_ take the
  // connection, the overrides take the fakes, and the store takes the clock, so each of these has
  // to stay below what it uses.
  Context ctx_;
  FakeClock clock_;
  vek::testing::SchemaDb db_{ddl::LocationTables()};
  dao::MapDeviceDao rows_{db_.conn()};
  testing::DeviceWorld world_;
  std::shared_ptr<vek::testing::FakeSpaceMap> maps_ =
      std::make_shared<vek::testing::FakeSpaceMap>();
  // The logic reaches the device and map services through global accessors, not through its
  // constructor, so they are replaced for as long as the fixture lives.
  service::ScopedOverride<IDevice> device_{world_.fake()};
  service::ScopedOverride<ISpaceMap> space_{maps_};
  // Shares clock_ with loc_, which lets a test age a range record by moving one clock.
  std::shared_ptr<AnchorDiagStore> diag_ =
      std::make_shared<AnchorDiagStore>(clock_);
  sLocation loc_{db_.conn(), diag_, clock_};
};

// A map without devices is a valid answer with empty lists; only an unknown map id is an error.
TEST_F(MapDeviceTest, QueryOfAnEmptyOrMissingMap) {
  auto empty = loc_.Query(ctx_, {1, {}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Devices.empty());
  EXPECT_TRUE(empty->Links.empty());
  auto missing = loc_.Query(ctx_, {99, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(Code::kInvalidParameter, "map not exist"));
  // Placed devices the registry no longer knows give empty lists too.
  Place("GONE", 1);
  auto gone = loc_.Query(ctx_, {1, {}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Devices.empty());
}

// One query covers a switched-off anchor, an anchor with WGS84 coordinates and a tag. A9 on map 2
// must stay out of the answer.
TEST_F(MapDeviceTest, QueryShowsCoordinatesSwitchesAndSyncState) {
  world_.AddDevice("A1", DeviceType::kAnchor);
  world_.AddDevice("A2", DeviceType::kAnchor);
  world_.AddDevice("T1", DeviceType::kTag);
  world_.AddDevice("A9", DeviceType::kAnchor);
  // A1 is switched off and has just two numbers, so the answer shows Disable set and no
  // coordinate.
  Json off = Pos({1, 2});
  off["enable"] = false;
  world_.SetParam("A1", off);
  world_.SetParam("A2", Pos({1, 2, 3}, "WGS84"));
  world_.SetParam("T1", Pos({4, 5, 6, 7}));
  world_.SetUnsynced({"A2", "T1"});
  Place("A1", 1, "{\"label\":\"door\"}");
  // Text that does not parse must come back as null properties instead of failing the query for
  // the whole map.
  Place("A2", 1, "not json");
  Place("T1", 1);
  Place("A9", 2);

  auto out = loc_.Query(ctx_, {1, {}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Devices.size(), 3u);
  const MapDevice& a1 = out->Devices[0];
  const MapDevice& a2 = out->Devices[1];
  const MapDevice& t1 = out->Devices[2];
  EXPECT_EQ(a1.Uid, "A1");
  EXPECT_EQ(a1.Name, "n-A1");
  EXPECT_TRUE(a1.Disable);
  EXPECT_FALSE(a1.Coordinate);
  EXPECT_EQ(a1.Properties, (Json{{"label", "door"}}));
  EXPECT_FALSE(a1.UnSynced);
  EXPECT_FALSE(a2.Disable);
  EXPECT_TRUE(a2.UnSynced);
  EXPECT_EQ(a2.Coordinate, (DeviceCoordinate{{1, 2, 3}, "WGS84"}));
  EXPECT_TRUE(a2.Properties.is_null());
  // Only anchors are asked for their sync state.
  EXPECT_FALSE(t1.UnSynced);
  EXPECT_EQ(t1.Coordinate, (DeviceCoordinate{{4, 5, 6, 7}, ""}));
  // A coordinate that is not set leaves its key out of the JSON instead of writing null.
  Json j = a1;
  EXPECT_FALSE(j.contains("coordinate"));
  EXPECT_EQ(j["power"], Json());

  // The uid list narrows the map's own devices. A9 is registered but stands on map 2, so naming it
  // adds nothing.
  auto some = loc_.Query(ctx_, {1, {"T1", "A9"}});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->Devices.size(), 1u);
  EXPECT_EQ(some->Devices[0].Uid, "T1");

  // A failing sync lookup fails the whole query and its message is passed on; the devices are not
  // returned without their sync state.
  world_.Fail("QuerySyncProgress", Error(Code::kOperationFailed, "sync"));
  auto failed = loc_.Query(ctx_, {1, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "sync");
}

// A and B stand 10 m apart on map 1, C on map 2; links A-B and A-C.
TEST_F(MapDeviceTest, LinkDiagnosticsFollowTheRangeRecords) {
  for (const char* uid : {"A", "B", "C"}) {
    world_.AddDevice(uid, DeviceType::kAnchor);
  }
  world_.SetParam("A", Pos({0, 0, 0}));
  // sqrt(6*6 + 8*8 + 0) = 10, the real distance against which all the errors below are measured.
  world_.SetParam("B", Pos({6, 8, 0}));
  world_.SetParam("C", Pos({1, 1, 1}));
  Place("A", 1);
  Place("B", 1);
  Place("C", 2);
  world_.Link("A", "B");
  world_.Link("A", "C");

  struct Range {
    double dis, rate;
    int age;  // seconds before the query
  };
  // The reading further from the real distance is reported, and err is that reading minus 10. In
  // the first case 10.5 is off by 0.5 and 9.75 by 0.25, so 10.5 wins; rates are rounded, 90.4 to
  // 90 and 80.5 to 81. With one direction only, the absent one counts as distance 0: it is off by
  // 10, beats 10.1, and gives measure 0 and err -10. With no usable record in either direction,
  // everything stays 0.
  const struct {
    const char* name;
    std::optional<Range> fwd, rev;
    int64_t rate, rev_rate;
    double measure, err;
  } cases[] = {
      {"both, forward further", Range{10.5, 90.4, 0}, Range{9.75, 80.5, 0}, 90,
       81, 10.5, 0.5},
      {"tie goes to reverse", Range{9.5, 1, 0}, Range{10.5, 2, 0}, 1, 2, 10.5,
       0.5},
      {"forward only", Range{10.1, 70, 0}, std::nullopt, 70, 0, 0, -10.0},
      {"59 s old counts", Range{10.1, 70, 59}, std::nullopt, 70, 0, 0, -10.0},
      {"60 s old does not", Range{10.1, 70, 60}, std::nullopt, 0, 0, 0, 0},
      {"none", std::nullopt, std::nullopt, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and a new sLocation for each case, so that records of earlier cases cannot leak
    // in.
    auto diag = std::make_shared<AnchorDiagStore>(clock_);
    sLocation loc(db_.conn(), diag, clock_);
    // The reverse reading is the same pair stored with its ends swapped.
    for (auto [range, one, two] :
         {std::tuple{c.fwd, "A", "B"}, std::tuple{c.rev, "B", "A"}}) {
      if (!range) continue;
      // The clock goes back by the age, the record is put, and the clock returns. The query time
      // is therefore the same in every case and only the record's age differs.
      clock_.Advance(-std::chrono::seconds(range->age));
      diag->Put(one, two, {range->dis, range->rate, range->rate / 10, 0});
      clock_.Advance(std::chrono::seconds(range->age));
    }
    // Records of the cross-map link never show.
    diag->Put("A", "C", {3, 50, 1, 0});
    auto out = loc.Query(ctx_, {1, {}});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Links.size(), 2u);
    const DeviceLinkWithName& ab = out->Links[0];
    EXPECT_EQ(ab.OneName, "n-A");
    EXPECT_EQ(ab.TwoName, "n-B");
    EXPECT_DOUBLE_EQ(ab.RealDis, 10.0);
    EXPECT_EQ(ab.Rate, c.rate);
    EXPECT_EQ(ab.RevRate, c.rev_rate);
    EXPECT_DOUBLE_EQ(ab.MeasureDis, c.measure);
    EXPECT_DOUBLE_EQ(ab.ErrDis, c.err);
    const DeviceLinkWithName& ac = out->Links[1];
    EXPECT_EQ(ac.TwoName, "n-C");
    // Comparing the whole struct shows that a link to another map keeps its names but has every
    // measured field at its default, although a record for A-C was stored.
    EXPECT_EQ(ac, (DeviceLinkWithName{"A", "C", {}, {}, "n-A", "n-C"}));
  }
}

TEST_F(MapDeviceTest, WgsCoordinatesUseTheMapRowsOrCountAsZero) {
  // Each row {a, b, c} gives a*x + b*y + c. For (1, 1) that is 2*1 + 0*1 + 1 = 3 and 0*1 + 2*1 - 1
  // = 1.
  const space_map::Affine rows = {{2, 0, 1}, {0, 2, -1}};
  const DeviceCoordinate wgs{{1, 1, 0}, "WGS84"};  // local (3, 1, 0)
  const DeviceCoordinate local{{6, 5, 0}, ""};
  // From (3, 1) to (6, 5) the differences are 3 and 4, so the distance is 5.
  EXPECT_DOUBLE_EQ(*sLocation::Cal3DDis(wgs, local, rows), 5.0);
  // No rows, one row, a row with too few numbers, and a number that is not finite. Each must give
  // no distance at all instead of one worked out from partial rows.
  const space_map::Affine bad[] = {
      {},
      {{1, 0, 0}},
      {{1, 0}, {0, 1, 0}},
      {{1, 0, std::numeric_limits<double>::quiet_NaN()}, {0, 1, 0}}};
  for (const auto& b : bad) EXPECT_FALSE(sLocation::Cal3DDis(wgs, local, b));
  // Two local coordinates never touch the rows, so missing rows do no harm here.
  EXPECT_DOUBLE_EQ(*sLocation::Cal3DDis(local, local, {}), 0.0);

  // On map 2, which has no rows, the query still answers: distances count
  // from 0 and one warning names the device.
  world_.AddDevice("A", DeviceType::kAnchor);
  world_.AddDevice("B", DeviceType::kAnchor);
  world_.SetParam("A", Pos({1, 1, 0}, "WGS84"));
  world_.SetParam("B", Pos({6, 5, 0}));
  Place("A", 2);
  Place("B", 2);
  world_.Link("A", "B");
  // With the real distance counted as 0, the reading of 7 is also the whole error.
  diag_->Put("A", "B", {7, 100, 0, 0});
  // Has to exist before the query, because the warning is logged while the query runs.
  vek::testing::ScopedLogCapture log;
  auto out = loc_.Query(ctx_, {2, {}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Links.size(), 1u);
  EXPECT_EQ(out->Links[0].RealDis, 0.0);
  EXPECT_EQ(out->Links[0].MeasureDis, 7.0);
  EXPECT_EQ(out->Links[0].ErrDis, 7.0);
  EXPECT_TRUE(log.HasLine(
      "warning map 2 has no longitude/latitude rows for the WGS84 coordinate "
      "of device A: its distances count from 0"));
}

// Follows one request through refusal, success and a failure halfway, checking registry, table and
// parameters after each.
TEST_F(MapDeviceTest, CoordinateUpdateChecksRegistersPlacesAndStores) {
  world_.AddDevice("A1", DeviceType::kAnchor);
  UpdateMapDeviceCoordinateInput in;
  in.BuildingId = 1;
  in.MapId = 1;
  // A1 is registered and NEW is not. Without NotExistRegister the unknown uid refuses the request
  // before anything is written for A1 either.
  in.Devices = {{"A1", {{1, 2, 3}, ""}}, {"NEW", {{4, 5, 6}, "WGS84"}}};
  auto refused = loc_.UpdateCoordinate(ctx_, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Error(Code::kInvalidParameter, "part device not found"));
  EXPECT_TRUE(RowsOf(1).empty());
  EXPECT_TRUE(world_.Param("A1").is_null());

  in.NotExistRegister = true;
  ASSERT_TRUE(loc_.UpdateCoordinate(ctx_, in));
  EXPECT_EQ(world_.KindOf("NEW"), DeviceType::kAnchor);
  // Only the unknown device is registered, in a single call. A1 must not be registered a second
  // time.
  ASSERT_EQ(world_.fake()->BatchRegisterDeviceCalls().size(), 1u);
  EXPECT_EQ(world_.fake()->BatchRegisterDeviceCalls()[0].Devices.size(), 1u);
  EXPECT_EQ(UidsOn(1), (std::vector<std::string>{"A1", "NEW"}));
  // Only `pos` and `csr` are stored; no `enable` key is made up for a new device.
  EXPECT_EQ(world_.Param("NEW"),
            (Json{{"pos", {4.0, 5.0, 6.0}}, {"csr", "WGS84"}}));
  // Unknown uids are left out of the answer and are not an error, hence two records for three
  // uids.
  auto coords = loc_.QueryCoordinate(ctx_, {{"A1", "NEW", "NONE"}});
  ASSERT_TRUE(coords);
  EXPECT_EQ(coords->Records.size(), 2u);
  EXPECT_EQ(coords->Records["A1"], (DeviceCoordinate{{1, 2, 3}, ""}));

  // A failure stops the update where it is: the placement before it stays.
  world_.AddDevice("B1", DeviceType::kAnchor);
  world_.Fail("BatchUpdateParamFields", Error(Code::kOperationFailed, "store"));
  in.Devices = {{"B1", {{7, 7, 7}, ""}}};
  auto failed = loc_.UpdateCoordinate(ctx_, in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(Code::kOperationFailed, "store"));
  EXPECT_EQ(UidsOn(1), (std::vector<std::string>{"A1", "NEW", "B1"}));
  EXPECT_TRUE(world_.Param("B1").is_null());
}

// The coordinates of all devices are checked before the first service call, so one bad entry
// leaves no trace of the request.
TEST_F(MapDeviceTest, ShortOrNonFiniteCoordinatesRefuseTheWholeRequest) {
  world_.AddDevice("A1", DeviceType::kAnchor);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> bad[] = {{}, {1, 2}, {1, nan, 3}, {inf, 0, 0}};
  for (const auto& coords : bad) {
    SCOPED_TRACE(::testing::PrintToString(coords));
    UpdateMapDeviceCoordinateInput in;
    in.MapId = 1;
    in.NotExistRegister = true;
    // The good device comes first and the bad one is unregistered, with registration allowed.
    // Checking device by device would already have placed A1 or registered B.
    in.Devices = {{"A1", {{1, 2, 3}, ""}}, {"B", {coords, ""}}};
    auto r = loc_.UpdateCoordinate(ctx_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Code::kInvalidParameter,
                               "device coordinates length error"));
  }
  EXPECT_TRUE(world_.fake()->Calls().empty());
  EXPECT_TRUE(RowsOf(1).empty());
  // Numbers beyond three are kept.
  UpdateMapDeviceCoordinateInput four;
  four.MapId = 1;
  four.Devices = {{"A1", {{1, 2, 3, 4}, ""}}};
  ASSERT_TRUE(loc_.UpdateCoordinate(ctx_, four));
  EXPECT_EQ(world_.Param("A1")["pos"], (Json{1.0, 2.0, 3.0, 4.0}));
}

// M stands on map 2 with properties and a link; K already stands on
// building 1, map 1 with properties and a link.
TEST_F(MapDeviceTest, PlacingMovesDevicesAndClearsTheLinksOfNewOnesOnly) {
  for (const char* uid : {"M", "K", "X"}) {
    world_.AddDevice(uid, DeviceType::kAnchor);
  }
  // M is new to map 1 and K is not. With `clear` set only M's link goes and K-X stays; without it
  // both stay.
  const struct {
    bool clear;
    std::vector<std::string> links;
  } cases[] = {{true, {}}, {false, {"K-X", "M-X"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clear);
    // Only the tables are reset between cases, not the device world. The links are therefore added
    // again, and adding K-X a second time must not double it.
    db_.DropAllTables();
    ASSERT_TRUE(db::AutoMigrate(*db_.conn(), ctx_, ddl::LocationTables()));
    world_.Link("M", "X");
    world_.Link("K", "X");
    Place("M", 2, "{\"p\":1}");
    Place("K", 1, "{\"p\":2}");
    UpdateMapDeviceCoordinateInput in;
    in.BuildingId = 1;
    in.MapId = 1;
    in.NewAddClearLinks = c.clear;
    in.Devices = {{"M", {{1, 1, 1}, ""}}, {"K", {{2, 2, 2}, ""}}};
    ASSERT_TRUE(loc_.UpdateCoordinate(ctx_, in));
    auto rows = RowsOf(1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].device_uid, "M");
    // The properties belong to the placement on the old map, so the moved device starts with none,
    // while K keeps its own.
    EXPECT_EQ(rows[0].properties, "");
    EXPECT_EQ(rows[1].device_uid, "K");
    EXPECT_EQ(rows[1].properties, "{\"p\":2}");
    // The device was moved, not copied: its row on map 2 is gone.
    EXPECT_TRUE(RowsOf(2).empty());
    std::vector<std::string> expect = c.links;
    if (c.clear) expect = {"K-X"};
    EXPECT_EQ(world_.Links(), expect);
  }
}

TEST_F(MapDeviceTest, LinkChangesNeedRegisteredAnchors) {
  world_.AddDevice("A", DeviceType::kAnchor);
  world_.AddDevice("B", DeviceType::kAnchor);
  world_.AddDevice("T", DeviceType::kTag);
  // The first request has a valid link before the bad one. Neither link may be stored and neither
  // device placed, which is checked after the loop.
  const struct {
    std::vector<Link> links;
    std::string message;
  } refused[] = {
      {{L("A", "B"), L("B", "T")}, "device T not support add link"},
      {{L("A", "NONE")}, "part device not found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto r = loc_.UpsetLinks(ctx_, {1, 1, c.links, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Code::kInvalidParameter, c.message));
  }
  EXPECT_TRUE(world_.Links().empty());
  EXPECT_TRUE(RowsOf(1).empty());

  world_.Link("A", "T");  // an old link of A survives the placement
  // B-A and A-B are the same link, so one is stored. The devices are placed in the order they are
  // first named, B before A.
  ASSERT_TRUE(loc_.UpsetLinks(ctx_, {1, 1, {L("B", "A"), L("A", "B")}, true}));
  EXPECT_EQ(world_.Links(), (std::vector<std::string>{"A-B", "A-T"}));
  EXPECT_EQ(UidsOn(1), (std::vector<std::string>{"B", "A"}));

  // The link is stored as A-T and deleted as T-A: the order of the ends does not matter.
  ASSERT_TRUE(loc_.DeleteLinks(ctx_, {0, 0, {L("T", "A")}}));
  EXPECT_EQ(world_.Links(), (std::vector<std::string>{"A-B"}));
  EXPECT_TRUE(loc_.DeleteLinks(ctx_, {0, 0, {}}));
  EXPECT_TRUE(loc_.UpsetLinks(ctx_, {0, 0, {}, true}));
  // Empty lists succeed without reaching the service, so the one delete call is the one for T-A.
  EXPECT_TRUE(world_.fake()->DeleteLinksCalls().size() == 1);
}

TEST_F(MapDeviceTest, UpdateLinksForDeviceReplacesOrClearsAllLinks) {
  for (const char* uid : {"A", "B", "C"}) {
    world_.AddDevice(uid, DeviceType::kAnchor);
  }
  world_.AddDevice("T", DeviceType::kTag);
  world_.Link("A", "B");
  world_.Link("B", "C");
  // The cases run in order on the same links. The three refusals leave A-B and B-C as they are;
  // then A's only link is replaced by A-C while B-C, which is not A's, stays; last, an empty list
  // for C removes both links that touch it.
  const struct {
    std::string device;
    std::vector<std::string> others;
    std::string message;  // empty: success
    std::vector<std::string> links;
  } cases[] = {
      {"A", {"A", "C"}, "link is not linked to self", {"A-B", "B-C"}},
      {"A", {"T"}, "device T not support add link", {"A-B", "B-C"}},
      {"A", {"NONE"}, "part device not found", {"A-B", "B-C"}},
      {"A", {"C"}, "", {"A-C", "B-C"}},
      {"C", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + ::testing::PrintToString(c.others));
    UpdateLinksForMapDeviceInput in;
    in.DeviceUid = c.device;
    // The links are keyed by the uid of the other end; the values stay at their defaults.
    for (const auto& o : c.others) in.Links[o] = {};
    auto r = loc_.UpdateLinksForDevice(ctx_, in);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Code::kInvalidParameter, c.message));
    }
    EXPECT_EQ(world_.Links(), c.links);
  }
}

// The links reach across maps and to D, which is neither registered nor placed, to show which of
// them a removal takes along.
TEST_F(MapDeviceTest, RemoveTakesDevicesOffWithAllTheirLinks) {
  for (const char* uid : {"A", "B", "C"}) {
    world_.AddDevice(uid, DeviceType::kAnchor);
  }
  Place("A", 1);
  Place("B", 1);
  Place("C", 2);
  Place("GHOST", 1);
  world_.Link("A", "B");
  world_.Link("A", "C");
  world_.Link("B", "C");
  world_.Link("C", "D");

  // None of the uids registered: nothing changes.
  ASSERT_TRUE(loc_.Remove(ctx_, {1, {"GHOST"}, false}));
  // An empty list means the whole map, so a request whose uids all turn out to be unregistered
  // must stop and not fall through to that meaning.
  EXPECT_EQ(UidsOn(1).size(), 3u);
  ASSERT_TRUE(loc_.Remove(ctx_, {1, {"B"}, true}));
  EXPECT_EQ(UidsOn(1), (std::vector<std::string>{"A", "GHOST"}));
  // Both links of B are gone, A-B and B-C, although C stands on another map. Links between the
  // remaining devices are untouched.
  EXPECT_EQ(world_.Links(), (std::vector<std::string>{"A-C", "C-D"}));
  // The whole map: its rows go, the unregistered one included, and every
  // link of its devices, also those to other maps.
  ASSERT_TRUE(loc_.Remove(ctx_, {1, {}, false}));
  EXPECT_TRUE(RowsOf(1).empty());
  EXPECT_EQ(UidsOn(2), (std::vector<std::string>{"C"}));
  EXPECT_EQ(world_.Links(), (std::vector<std::string>{"C-D"}));

  // Makes the database fail on a statement that reads the placement table; Remove must report that
  // as an internal error.
  db_.conn()->InjectFault({1, "FROM \"map_device\""});
  auto failed = loc_.Remove(ctx_, {2, {}, false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kInternalError);
}

// D and E are registered but never placed, so a search without a place must still find them.
TEST_F(MapDeviceTest, SearchGivesMapIdsPagesAndTotals) {
  for (const char* uid : {"A", "B", "C", "D", "E"}) {
    world_.AddDevice(uid, DeviceType::kAnchor);
  }
  world_.AddDevice("T", DeviceType::kTag);
  ASSERT_TRUE(loc_.BatchUpsetDevices(
      ctx_, {1, 1, {{"A", {}}, {"B", {{"k", 1}}}, {"T", {}}}}));
  ASSERT_TRUE(loc_.Update(ctx_, {2, 2, "C", {{"x", true}}}));
  // Properties are stored as compact JSON text, without spaces.
  EXPECT_EQ(RowsOf(1)[1].properties, "{\"k\":1}");
  EXPECT_EQ(RowsOf(2)[0].properties, "{\"x\":true}");

  // Zero for building or map, and kNone for the kind, mean no filter; page size 0 gives
  // everything. Unplaced devices show map 0 and drop out once a place is asked for. The total
  // counts all matches before paging: the anchors are A to E, so page 2 of size 2 is C and D with
  // total 5. Building and map must both match, so building 1 with map 2 finds nothing.
  const struct {
    uint32_t building, map;
    DeviceType kind;
    int64_t page_size, page;
    std::vector<std::pair<std::string, uint32_t>> records;
    int64_t total;
  } cases[] = {
      {0,
       0,
       DeviceType::kNone,
       0,
       1,
       {{"A", 1}, {"B", 1}, {"C", 2}, {"D", 0}, {"E", 0}, {"T", 1}},
       6},
      {0, 0, DeviceType::kAnchor, 2, 2, {{"C", 2}, {"D", 0}}, 5},
      {1, 0, DeviceType::kNone, 20, 1, {{"A", 1}, {"B", 1}, {"T", 1}}, 3},
      {0, 1, DeviceType::kAnchor, 1, 2, {{"B", 1}}, 2},
      {2, 2, DeviceType::kNone, 0, 1, {{"C", 2}}, 1},
      {1, 2, DeviceType::kNone, 0, 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.building) + "/" + std::to_string(c.map));
    SearchMapDeviceInput in;
    in.BuildingId = c.building;
    in.MapId = c.map;
    in.Kind = c.kind;
    in.page_size = c.page_size;
    in.page = c.page;
    auto out = loc_.Search(ctx_, in);
    ASSERT_TRUE(out);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& r : out->Records) got.emplace_back(r.Uid, r.MapId);
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(out->total, c.total);
  }
  EXPECT_TRUE(loc_.BatchUpsetDevices(ctx_, {1, 1, {}}));
}

}  // namespace
}  // namespace vek::location
