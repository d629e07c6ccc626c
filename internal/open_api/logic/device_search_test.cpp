// The open API's device search over the device and location fakes: the
// records carried over, the placements of anchors and beacons only, and the
// errors of both services.
#include <gtest/gtest.h>

#include <memory>

#include "internal/open_api/logic/push.h"
#include "internal/service/registry.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_location.h"

namespace vek::open_api {
namespace {

namespace im = iot::model;

// Answers the placement lookup from `coords`, or with `fail`.
class CoordLocation : public testing::FakeLocation {
 public:
  // Placements by uid; a uid with no entry here gets no record in the answer, as for a device that
  // was never placed.
  std::map<std::string, location::DeviceCoordinate> coords;
  std::optional<Error> fail;
  // Filled before `fail` is looked at, so a lookup that ends in an error is recorded too.
  std::vector<location::QueryMapDeviceCoordinateInput> calls;
  Result<location::QueryMapDeviceCoordinateOutput> QueryCoordinate(
      const Context&,
      const location::QueryMapDeviceCoordinateInput& in) override {
    calls.push_back(in);
    if (fail) return *fail;
    location::QueryMapDeviceCoordinateOutput out;
    for (const auto& uid : in.DevicesUids) {
      if (auto it = coords.find(uid); it != coords.end()) {
        out.Records[uid] = it->second;
      }
    }
    return out;
  }
};

// Gives the copied fields recognisable values, so that one the search forgot to carry over would
// show up as its default in the checks.
im::Device Dev(const std::string& uid, DeviceType type) {
  im::Device d;
  d.Uid = uid;
  d.Name = "n-" + uid;
  d.Model.Type = type;
  d.Online = true;
  d.OnlineTime = 17;
  d.Sid = 3;
  d.SidGroup = "g";
  d.Series = "TDOA";
  d.Version = "2.0";
  d.Power = 55;
  d.Product = "p";
  d.UserData = Json{{"k", 1}};
  return d;
}

class DeviceSearchTest : public ::testing::Test {
 protected:
  // Sets the device service's answer for every later search. The query is ignored, so filters
  // never change the records, and `total` is independent of how many records are given.
  void Answer(std::vector<im::Device> records, int64_t total) {
    device_->OnSearch([records, total](const im::SearchDevicesInput&)
                          -> Result<im::SearchDevicesOutput> {
      im::SearchDevicesOutput out;
      out.total = total;
      out.Records = records;
      return out;
    });
  }

  // Members are destroyed in reverse order: api_ goes first, then the overrides, and the fakes
  // they point to last.
  std::shared_ptr<testing::FakeDevice> device_ =
      std::make_shared<testing::FakeDevice>();
  std::shared_ptr<CoordLocation> location_ = std::make_shared<CoordLocation>();
  service::ScopedOverride<IDevice> scoped_device_{device_};
  service::ScopedOverride<ILocation> scoped_location_{location_};
  sOpenApi api_{OpenApiOptions{}, Transports{}};
};

TEST_F(DeviceSearchTest, CopiesRecordsAndPlacesAnchorsAndBeacons) {
  // Two anchors, one of them without a placement, a beacon and a tag cover each case of the merge;
  // a2 stands after b1 so that record order and uid order differ.
  Answer({Dev("a1", DeviceType::kAnchor), Dev("t1", DeviceType::kTag),
          Dev("b1", DeviceType::kBeacon), Dev("a2", DeviceType::kAnchor)},
         40);
  location_->coords["a1"] = {{1, 2, 3}, ""};
  location_->coords["b1"] = {{120.5, 30.25, 0}, "WGS84"};
  location_->coords["t1"] = {{9, 9, 9}, ""};  // never asked for

  SearchDevicesInput in;
  // These filters do not fit the records answered; they only serve to show that each one is passed
  // on to the device service.
  in.uids = {"a1", "t1"};
  in.device_type = DeviceType::kAnchor;
  in.query = "n-";
  in.online = false;
  in.page.page = 3;
  in.page.page_size = 5;
  auto out = api_.SearchDevices(Context(), in);
  ASSERT_TRUE(out) << out.error().ToString();

  const auto calls = device_->SearchCalls();
  ASSERT_EQ(calls.size(), 1u);
  const im::SearchDevicesInput& q = calls[0];
  EXPECT_EQ(q.Uids, in.uids);
  EXPECT_EQ(q.Kind, DeviceType::kAnchor);
  EXPECT_EQ(q.Query, "n-");
  EXPECT_EQ(q.Online, std::optional<bool>(false));
  EXPECT_EQ(q.Limit(), 5);
  // Page 3 at 5 per page skips the first two pages: (3 - 1) * 5 = 10.
  EXPECT_EQ(q.Start(), 10);
  EXPECT_TRUE(q.NumberGroup.empty());
  EXPECT_FALSE(q.NeedRestart);

  ASSERT_EQ(location_->calls.size(), 1u);
  // Uids are asked for in sorted order, because the search collects them as keys of a multimap;
  // the records themselves came as a1, b1, a2. The tag t1 is absent.
  EXPECT_EQ(location_->calls[0].DevicesUids,
            (std::vector<std::string>{"a1", "a2", "b1"}));

  // The total is the device service's count over all pages, not the 4 records of this page.
  EXPECT_EQ(out->page.total, 40);
  ASSERT_EQ(out->records.size(), 4u);
  const Device& a1 = out->records[0];
  EXPECT_EQ(a1.uid, "a1");
  EXPECT_EQ(a1.name, "n-a1");
  EXPECT_EQ(a1.type, DeviceType::kAnchor);
  EXPECT_TRUE(a1.online);
  EXPECT_EQ(a1.online_time, 17);
  EXPECT_EQ(a1.sid, 3);
  EXPECT_EQ(a1.sid_group, "g");
  EXPECT_EQ(a1.series, "TDOA");
  EXPECT_EQ(a1.version, "2.0");
  EXPECT_EQ(a1.power, std::optional<int64_t>(55));
  EXPECT_EQ(a1.product, "p");
  EXPECT_EQ(a1.user_data, (Json{{"k", 1}}));
  ASSERT_TRUE(a1.coordinate);
  EXPECT_EQ(a1.coordinate->coords, (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(out->records[1].coordinate);  // a tag
  ASSERT_TRUE(out->records[2].coordinate);
  EXPECT_EQ(out->records[2].coordinate->csr, "WGS84");
  EXPECT_FALSE(out->records[3].coordinate);  // an anchor not placed
}

TEST_F(DeviceSearchTest, NoRecordAndErrors) {
  // With no records the search returns before it copies the page data, so the total of 12 is
  // expected to come out as 0.
  Answer({}, 12);  // a page beyond the last
  auto empty = api_.SearchDevices(Context(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->page.total, 0);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_TRUE(location_->calls.empty());

  Answer({Dev("t1", DeviceType::kTag)}, 1);  // no placed kind: no lookup
  ASSERT_TRUE(api_.SearchDevices(Context(), {}));
  EXPECT_TRUE(location_->calls.empty());

  // The device search succeeds here, yet the failed placement lookup must turn the whole result
  // into an error instead of returning a1 without its coordinate.
  Answer({Dev("a1", DeviceType::kAnchor)}, 1);
  location_->fail = Error(Code::kDbOperationError, "db");
  auto failed = api_.SearchDevices(Context(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);

  // `fail` is still set on the location fake, so getting kInvalidParameter rather than
  // kDbOperationError shows that the device error returns before any lookup.
  device_->OnSearch(
      [](const im::SearchDevicesInput&) -> Result<im::SearchDevicesOutput> {
        return Error(Code::kInvalidParameter, "bad");
      });
  auto refused = api_.SearchDevices(Context(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::open_api
