// Test support: the fence service over a temporary database with the real
// table, and a FakeSpaceMap installed in the registry for its map reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/testing/schema_db.h"
#include "internal/fence/logic/fence.h"
#include "internal/fence/logic/testing_fences.h"
#include "internal/fence/model/ddl/tables.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::fence::testing {

class FenceEnv {
 public:
  explicit FenceEnv(std::shared_ptr<::vek::testing::FakeSpaceMap> maps =
                        std::make_shared<::vek::testing::FakeSpaceMap>())
      : db_({ddl::ModelFence()}), maps_(maps), maps_override_(maps) {
    service_ = NewService();
  }

  // A new service over the same database, as after a restart.
  std::shared_ptr<sFence> NewService() {
    return std::make_shared<sFence>(
        std::make_shared<dao::FenceDao>(db_.conn()));
  }

  void PutMap(uint32_t id, std::string name = "") {
    space_map::SpaceMapWithParam m;
    m.id = id;
    m.param.name = name.empty() ? "map" + std::to_string(id) : name;
    maps_->PutMap(std::move(m));
  }

  // Adds an enabled fence; its id.
  uint32_t Add(uint32_t map_id, Polygon bounds, double leave_buffer = 0) {
    auto out = service_->AddFence(
        ctx_, {map_id, EnabledParam(std::move(bounds), leave_buffer)});
    EXPECT_TRUE(out) << out.error().ToString();
    return out ? out->id : 0;
  }

  std::vector<uint32_t> At(const std::string& uid, uint32_t map_id, double x,
                           double y) {
    auto out = service_->QueryInFences(ctx_, {uid, map_id, {x, y}});
    EXPECT_TRUE(out);
    return out ? Ids(*out) : std::vector<uint32_t>{};
  }

  int64_t Count() {
    auto rows = db_.conn()->Query(ctx_, "SELECT COUNT(*) AS n FROM \"fence\"");
    EXPECT_TRUE(rows);
    return rows ? db::AsInt(rows->At(0, "n")) : -1;
  }

  sFence& svc() { return *service_; }
  std::shared_ptr<sFence> shared() { return service_; }
  db::Connection& conn() { return *db_.conn(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  ::vek::testing::SchemaDb db_;
  std::shared_ptr<::vek::testing::FakeSpaceMap> maps_;
  service::ScopedOverride<ISpaceMap> maps_override_;
  std::shared_ptr<sFence> service_;
};

}  // namespace vek::fence::testing
