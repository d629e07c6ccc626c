// Test support: the map service over a temporary database migrated with the
// real tables, the real settings and resource services installed in the
// registry (files under the test's own directory), scripted source handlers
// and a recording publisher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "common/testing/schema_db.h"
#include "internal/service/services.h"
#include "internal/space_map/logic/space_map.h"
#include "internal/space_map/model/ddl/tables.h"
#include "internal/system/dao/config_dao.h"
#include "internal/system/dao/resource_dao.h"
#include "internal/system/logic/config.h"
#include "internal/system/logic/resource.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::space_map::testing {

// A handler that makes its outcome from the source's properties:
// "extent" [minLng, minLat, maxLng, maxLat] (none when absent), "tiles" (the
// number of tiles, each holding "<uid>/<i>"), "fail" (an error of that code).
inline SourceHandler ScriptedHandler(std::string kind) {
  return [kind](const Context&, const SpaceMapSourceWithFile& s,
                std::string_view,
                std::string_view url) -> Result<ProcessedMapSource> {
    const Json p =
        s.source.properties.is_object() ? s.source.properties : Json::object();
    if (p.contains("fail")) {
      return Error(static_cast<Code>(p["fail"].get<int>()), "scripted");
    }
    ProcessedMapSource out;
    out.source.Properties.Add(Properties::Part::kStyle,
                              std::vector<std::string>{},
                              Json{{"type", kind}, {"url", std::string(url)}});
    out.source.Properties.Add(Properties::Part::kParam,
                              std::vector<std::string>{}, p);
    if (p.contains("extent")) {
      out.source.Extent = p["extent"].get<geo::Extent>();
    }
    const int n = p.value("tiles", 0);
    for (int i = 0; i < n; ++i) {
      out.source.Tiles.push_back({"3", std::to_string(i), "1",
                                  s.source.uid + "/" + std::to_string(i)});
    }
    out.layers.push_back({{"id", s.source.uid + "-layer"}, {"type", kind}});
    return out;
  };
}

inline SourceHandlers ScriptedHandlers() {
  return {ScriptedHandler("image"), ScriptedHandler("raster"),
          ScriptedHandler("geojson"), ScriptedHandler("vector")};
}

// A source with a file of `size` bytes named `name`.
inline SpaceMapSourceWithFile FileSource(Json properties,
                                         std::string name = "plan.png",
                                         std::string uid = "",
                                         size_t size = 100) {
  SpaceMapSourceWithFile s;
  s.source.uid = std::move(uid);
  s.source.properties = std::move(properties);
  s.file =
      UploadFile{std::make_shared<std::istringstream>(std::string(size, 'x')),
                 std::move(name), static_cast<int64_t>(size)};
  return s;
}

// A source kept by its uid.
inline SpaceMapSourceWithFile KeptSource(std::string uid, Json properties) {
  SpaceMapSourceWithFile s;
  s.source.uid = std::move(uid);
  s.source.properties = std::move(properties);
  return s;
}

class MapEnv {
 public:
  explicit MapEnv(SourceHandlers handlers = ScriptedHandlers())
      : db_(Tables()),
        config_(std::make_shared<system::sConfig>(
            std::make_shared<system::dao::ConfigDao>(db_.conn()),
            cache::Cache(cache::AdapterMemory::Create(DefaultClock(), false)))),
        resource_(std::make_shared<system::sResource>(
            std::make_shared<system::dao::ResourceDao>(db_.conn()),
            db_.dir().File("data"))),
        config_override_(config_),
        resource_override_(resource_) {
    handlers_ = std::move(handlers);
    service_ = NewService();
  }

  // A new service over the same database, as after a restart.
  std::shared_ptr<sSpaceMap> NewService() {
    SpaceMapDeps d;
    d.conn = db_.conn();
    d.buildings = std::make_shared<dao::SpaceBuildingDao>(db_.conn());
    d.maps = std::make_shared<dao::SpaceMapDao>(db_.conn());
    d.tiles = std::make_shared<dao::SpaceMapSourceTileDao>(db_.conn());
    d.handlers = handlers_;
    d.publish = [this](map_operate::EventMsg m) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(m));
    };
    return std::make_shared<sSpaceMap>(std::move(d));
  }

  std::vector<map_operate::EventMsg> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  sSpaceMap& svc() { return *service_; }
  db::Connection& conn() { return *db_.conn(); }
  dao::SpaceMapDao maps() { return dao::SpaceMapDao(db_.conn()); }
  const Context& ctx() const { return ctx_; }
  IConfig& config() { return *config_; }
  IResource& resource() { return *resource_; }

  // The files under the upload folder of the resource service.
  size_t UploadedFiles() {
    const std::filesystem::path root =
        std::filesystem::path(db_.dir().File("data")) / "server" / "upload";
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  // The number of rows of a table.
  int64_t Count(const std::string& table) {
    auto rows =
        db_.conn()->Query(ctx_, "SELECT COUNT(*) AS n FROM \"" + table + "\"");
    EXPECT_TRUE(rows);
    return rows ? db::AsInt(rows->At(0, "n")) : -1;
  }

 private:
  static std::vector<db::Table> Tables() {
    std::vector<db::Table> t = ddl::SpaceMapTables();
    t.push_back(system::ddl::ConfigTable());
    t.push_back(system::ddl::ResourceTable());
    return t;
  }

  Context ctx_;
  ::vek::testing::SchemaDb db_;
  std::shared_ptr<system::sConfig> config_;
  std::shared_ptr<system::sResource> resource_;
  service::ScopedOverride<IConfig> config_override_;
  service::ScopedOverride<IResource> resource_override_;
  SourceHandlers handlers_;
  std::shared_ptr<sSpaceMap> service_;
  std::mutex mu_;
  std::vector<map_operate::EventMsg> events_;  // guarded by mu_
};

}  // namespace vek::space_map::testing
