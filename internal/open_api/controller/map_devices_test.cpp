// The map-device routes of the open API against a recording location
// service: what each forwards for the default map, in the installation's
// letter case, and that a refused request forwards nothing.
#include <gtest/gtest.h>

#include <functional>

#include "internal/open_api/controller/iot.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_location.h"
#include "utility/device/uid.h"

namespace vek::open_api::controller::iot {
namespace {

using nlohmann::json;
namespace v1 = openapi::iot::v1;

// Records every map-device call; Query answers `devices` and `links`.
class RecordingLocation : public ::vek::testing::FakeLocation {
 public:
  // Each override stores a copy of its input, because the handler's own input is a local that is
  // gone once the handler returns.
  Result<location::RemoveMapDeviceOutput> Remove(
      const Context&, const location::RemoveMapDeviceInput& in) override {
    removed.push_back(in);
    return location::RemoveMapDeviceOutput{};
  }
  Result<location::UpdateMapDeviceCoordinateOutput> UpdateCoordinate(
      const Context&,
      const location::UpdateMapDeviceCoordinateInput& in) override {
    placed.push_back(in);
    return location::UpdateMapDeviceCoordinateOutput{};
  }
  Result<location::UpsetMapDeviceLinksOutput> UpsetLinks(
      const Context&, const location::UpsetMapDeviceLinksInput& in) override {
    linked.push_back(in);
    return location::UpsetMapDeviceLinksOutput{};
  }
  Result<location::DeleteMapDeviceLinksOutput> DeleteLinks(
      const Context&, const location::DeleteMapDeviceLinksInput& in) override {
    unlinked.push_back(in);
    return location::DeleteMapDeviceLinksOutput{};
  }
  Result<location::QueryMapDeviceOutput> Query(
      const Context&, const location::QueryMapDeviceInput& in) override {
    // Only the map id is kept, and Calls() does not count queries.
    queried.push_back(in.MapId);
    return answer;
  }

  std::vector<location::RemoveMapDeviceInput> removed;
  std::vector<location::UpdateMapDeviceCoordinateInput> placed;
  std::vector<location::UpsetMapDeviceLinksInput> linked;
  std::vector<location::DeleteMapDeviceLinksInput> unlinked;
  std::vector<uint32_t> queried;
  // A test fills this before it calls the route; untouched, it answers with no devices and no
  // links.
  location::QueryMapDeviceOutput answer;
};

class MapDevicesTest : public ::testing::Test {
 protected:
  // The case mode outlives a single test, so without this reset the upper-case test would change
  // the uids expected by the tests that run after it.
  void TearDown() override { utility::testing::ResetUidCaseMode(); }

  // Sums the four changing calls, so that one comparison with 0 covers every route that can be
  // refused.
  size_t Calls() const {
    return location_->removed.size() + location_->placed.size() +
           location_->linked.size() + location_->unlinked.size();
  }

  Context ctx_;
  // Declared before override_, which is initialised from it; members are built in declaration
  // order and destroyed in reverse, so the override goes first.
  std::shared_ptr<RecordingLocation> location_ =
      std::make_shared<RecordingLocation>();
  service::ScopedOverride<ILocation> override_{location_};
  // The map-device routes use no device handler.
  ControllerV1 controller_{nullptr};
};

TEST_F(MapDevicesTest, UpperCaseInstallationGetsUpperCaseUids) {
  // Must precede the requests, since the handlers convert the uids while they build their inputs.
  utility::EnableUidUpperCase();
  ASSERT_TRUE(
      controller_.UpsetLinks(ctx_, {{{"a1b2c3d4e5f6", "0a0b0c0d0e0f"}}}));
  // Asserted before indexing, since linked[0] exists only if the call was forwarded.
  ASSERT_EQ(location_->linked.size(), 1u);
  const auto& link = location_->linked[0];
  EXPECT_EQ(link.BuildingId, 1u);
  EXPECT_EQ(link.MapId, 1u);
  EXPECT_FALSE(link.NeedAddToMap);
  ASSERT_EQ(link.Links.size(), 1u);
  EXPECT_EQ(link.Links[0].OneUid, "A1B2C3D4E5F6");
  EXPECT_EQ(link.Links[0].TwoUid, "0A0B0C0D0E0F");
  // The handler adds this parameter itself; the request carries two uids and nothing else.
  EXPECT_EQ(link.Links[0].Param, (json{{"asLocation", true}}));

  ASSERT_TRUE(
      controller_.DeleteLinks(ctx_, {{{"a1b2c3d4e5f6", "0a0b0c0d0e0f"}}}));
  ASSERT_EQ(location_->unlinked.size(), 1u);
  EXPECT_EQ(location_->unlinked[0].MapId, 1u);
  EXPECT_EQ(location_->unlinked[0].Links[0].OneUid, "A1B2C3D4E5F6");

  // The nested pairs become {"a1b2c3d4e5f6": {"coords": [1.5, -2, 0]}}: a braced list of pairs
  // that start with a text makes a JSON object. The integers -2 and 0 must be accepted and arrive
  // as doubles.
  ASSERT_TRUE(controller_.UpdateCoordinate(
      ctx_, {json{{"a1b2c3d4e5f6", {{"coords", {1.5, -2, 0}}}}}}));
  ASSERT_EQ(location_->placed.size(), 1u);
  const auto& placed = location_->placed[0];
  EXPECT_EQ(placed.BuildingId, 1u);
  EXPECT_EQ(placed.MapId, 1u);
  EXPECT_TRUE(placed.NewAddClearLinks);
  EXPECT_FALSE(placed.NotExistRegister);
  EXPECT_FALSE(placed.NotCheckExist);
  // The uid is a key here, not a value, so this shows that map keys are converted too. It is
  // asserted because at() below throws on a missing key.
  ASSERT_EQ(placed.Devices.count("A1B2C3D4E5F6"), 1u);
  EXPECT_EQ(placed.Devices.at("A1B2C3D4E5F6").Coords,
            (std::vector<double>{1.5, -2, 0}));
  EXPECT_EQ(placed.Devices.at("A1B2C3D4E5F6").Csr, "");

  ASSERT_TRUE(controller_.RemoveMapDevice(ctx_, {"a1b2c3d4e5f6"}));
  ASSERT_EQ(location_->removed.size(), 1u);
  EXPECT_EQ(location_->removed[0].MapId, 1u);
  EXPECT_EQ(location_->removed[0].DeviceUids,
            std::vector<std::string>{"A1B2C3D4E5F6"});
  EXPECT_FALSE(location_->removed[0].NoResetShadow);
}

// Relies on the mode that ResetUidCaseMode leaves behind: nothing is switched on here, and the
// upper-case uid of the request must come out lowered.
TEST_F(MapDevicesTest, LowerCaseInstallationGetsLowerCaseUids) {
  ASSERT_TRUE(controller_.RemoveMapDevice(ctx_, {"A1B2C3D4E5F6"}));
  ASSERT_EQ(location_->removed.size(), 1u);
  EXPECT_EQ(location_->removed[0].DeviceUids,
            std::vector<std::string>{"a1b2c3d4e5f6"});
}

TEST_F(MapDevicesTest, RefusedRequestsForwardNothing) {
  const json good = {{"coords", {1, 2, 3}}};
  // Each case pairs a request with the message expected for it. The calls share one recording
  // service, so the single check after the loop covers them all.
  const struct {
    const char* name;
    std::function<Status()> call;
    const char* message;
  } cases[] = {
      {"empty uid", [&] { return controller_.RemoveMapDevice(ctx_, {""}); },
       "empty uid"},
      {"no coordinates",
       [&] { return controller_.UpdateCoordinate(ctx_, {json()}); },
       "empty coordinates"},
      {"an empty object",
       [&] { return controller_.UpdateCoordinate(ctx_, {json::object()}); },
       "empty coordinates"},
      {"two numbers among valid ones",
       [&] {
         // JSON objects iterate in key order, so "aaaaaaaaaaaa" has already been collected when
         // "bbbbbbbbbbbb" fails. The case shows that an accepted entry is not forwarded ahead of a
         // later refusal.
         return controller_.UpdateCoordinate(
             ctx_, {json{{"aaaaaaaaaaaa", good},
                         {"bbbbbbbbbbbb", {{"coords", {1, 2}}}},
                         {"cccccccccccc", good}}});
       },
       "invalid coordinates"},
      {"four numbers",
       [&] {
         // Refused by the size test of ThreeNumbers before any element is looked at.
         return controller_.UpdateCoordinate(
             ctx_, {json{{"aaaaaaaaaaaa", {{"coords", {1, 2, 3, 4}}}}}});
       },
       "invalid coordinates"},
      {"a text among the numbers",
       [&] {
         // Has the right length, so it gets past the size test and fails on its second element.
         return controller_.UpdateCoordinate(
             ctx_, {json{{"aaaaaaaaaaaa", {{"coords", {1, "2", 3}}}}}});
       },
       "invalid coordinates"},
      {"no coords member",
       [&] {
         // The outer object is not empty, so this passes the "empty coordinates" check and fails
         // on the lookup of "coords".
         return controller_.UpdateCoordinate(
             ctx_, {json{{"aaaaaaaaaaaa", json::object()}}});
       },
       "invalid coordinates"},
      {"no links to update", [&] { return controller_.UpsetLinks(ctx_, {}); },
       "empty links"},
      {"no links to delete", [&] { return controller_.DeleteLinks(ctx_, {}); },
       "empty links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    // A Status is true on success, and error() is read only after this has ruled success out.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_EQ(st.error().message, c.message);
  }
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(MapDevicesTest, QueryAnswersTheReducedRecords) {
  location::MapDevice placed;
  placed.Uid = "aaaaaaaaaaaa";
  placed.Name = "a1";
  placed.Online = true;
  placed.Power = 80;
  placed.Sid = 7;  // not part of the answer
  // "WGS84" must not appear in the answer, since only the numbers of a coordinate are copied.
  placed.Coordinate = location::DeviceCoordinate{{1, 2, 3}, "WGS84"};
  // Keeps its coordinate and power unset to show how each is answered: the coordinate is left out,
  // the power is written as null.
  location::MapDevice unplaced;
  unplaced.Uid = "bbbbbbbbbbbb";
  unplaced.Disable = true;
  unplaced.UnSynced = true;
  location_->answer.Devices = {placed, unplaced};
  location::DeviceLinkWithName link;
  link.OneUid = "aaaaaaaaaaaa";
  link.TwoUid = "bbbbbbbbbbbb";
  // A name the service supplies but the answer leaves out.
  link.OneName = "a1";
  location_->answer.Links = {link};

  auto res = controller_.QueryMapDevices(ctx_);
  ASSERT_TRUE(res);
  // Proves both that there was exactly one query and that it asked for map 1.
  EXPECT_EQ(location_->queried, std::vector<uint32_t>{1});
  // Both sides are compared as parsed JSON, so the order of members in the text does not matter,
  // while an extra or missing member fails the test.
  EXPECT_EQ(res->ToJson(), json::parse(R"({"devices":[
      {"uid":"aaaaaaaaaaaa","name":"a1","online":true,"power":80,
       "disable":false,"unSynced":false,"coordinate":{"coords":[1,2,3]}},
      {"uid":"bbbbbbbbbbbb","name":"","online":false,"power":null,
       "disable":true,"unSynced":true}],
      "links":[{"oneUid":"aaaaaaaaaaaa","twoUid":"bbbbbbbbbbbb"}]})"));
}

}  // namespace
}  // namespace vek::open_api::controller::iot
