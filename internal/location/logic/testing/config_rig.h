// The rig of the configuration-tool tests of sLocation (map parameters,
// backups, import, migration): the real location tables in memory, the
// in-memory device world, fake maps and settings, a memory store on a fake
// clock, and recording seams for the wall rebuild and the proximity refresh.
// A test fixture derives from ::testing::Test and this; a table test may make
// one rig per case (the registry overrides nest). Header-only;
// single-threaded tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "common/testing/schema_db.h"
#include "internal/location/dao/map_device_dao.h"
#include "internal/location/logic/location.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/location/model/ddl/tables.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::location::testing {

class ConfigRig {
 public:
  // One wall rebuild the service asked for.
  struct WallCall {
    uint32_t map_id = 0;
    Json properties;
    bool operator==(const WallCall&) const = default;
  };

  // A map with an area id of its own, the height in its properties and
  // identity longitude/latitude rows shifted by (100, 200).
  static space_map::SpaceMapWithParam MapOf(uint32_t id, uint32_t area_id,
                                            Json properties = Json::object()) {
    space_map::SpaceMapWithParam m;
    m.id = id;
    m.param.name = "m" + std::to_string(id);
    m.param.area_id = area_id;
    m.param.properties = std::move(properties);
    m.lng_lat_to_local = {{1, 0, 100}, {0, 1, 200}};
    return m;
  }

  // The gateway's system and radio documents (the others are absent).
  void GatewayParams() {
    world_.SetParam("gateway", "GatewayParam", Json{{"hostAddr", "10.0.0.1"}});
    world_.SetParam("gateway", "GatewayUwbParam", Json{{"channel", 5}});
  }
  // The data of the only gateway write so far.
  Json Written() {
    auto calls = world_.fake()->AsyncInvokeServiceCalls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return Json();
    EXPECT_EQ(calls.back().Uid, "gateway");
    EXPECT_EQ(calls.back().Name, "WriteGatewayAllParam");
    return calls.back().Data;
  }

  // Places `uid` on `map` directly in the table.
  void Place(const std::string& uid, uint32_t map,
             const std::string& props = "") {
    ASSERT_TRUE(rows_.Upsert(ctx_, {{0, map, 1, uid, props}}));
  }
  std::vector<std::string> UidsOn(uint32_t map) {
    auto r = rows_.ByMap(ctx_, map, {});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : *r) out.push_back(row.device_uid);
    }
    return out;
  }
  void Feature(uint32_t map, const char* type, Json props) {
    AddMapFeatureInput in;
    in.MapId = map;
    in.Type = type;
    in.Properties = std::move(props);
    ASSERT_TRUE(loc_.AddFeature(ctx_, in));
  }
  // The map's features as {"type", "properties"}, in row order.
  Json FeaturesOf(uint32_t map) {
    SearchMapFeatureOutput out;
    EXPECT_TRUE(loc_.SearchFeature(ctx_, {{map}, ""}, out));
    Json list = Json::array();
    for (const auto& f : out.Records) {
      list.push_back(Json{{"type", f.Type}, {"properties", f.Properties}});
    }
    return list;
  }

  LocationOptions Options() {
    LocationOptions o;
    o.wall_rebuild = [this](uint32_t map_id, const Json& props) -> Status {
      wall_calls_.push_back({map_id, props});
      if (wall_error_) return *wall_error_;
      return OkStatus();
    };
    o.proximity_refresh = [this](const Context&) -> Status {
      ++proximity_calls_;
      return OkStatus();
    };
    o.cache = &store_;
    return o;
  }

  Context ctx_;
  FakeClock clock_;
  vek::testing::SchemaDb db_{ddl::LocationTables()};
  dao::MapDeviceDao rows_{db_.conn()};
  DeviceWorld world_;
  std::shared_ptr<vek::testing::FakeSpaceMap> maps_ =
      std::make_shared<vek::testing::FakeSpaceMap>();
  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IDevice> device_{world_.fake()};
  service::ScopedOverride<ISpaceMap> space_{maps_};
  service::ScopedOverride<IConfig> settings_{config_};
  cache::Cache store_{std::make_shared<cache::AdapterMemory>(clock_)};
  std::vector<WallCall> wall_calls_;
  std::optional<Error> wall_error_;
  int proximity_calls_ = 0;
  sLocation loc_{db_.conn(), std::make_shared<AnchorDiagStore>(clock_), clock_,
                 Options()};
};

}  // namespace vek::location::testing
