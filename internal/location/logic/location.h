// sLocation: the location service: the map-feature and map-device
// operations, the position pipeline (pipeline.h) with proximity positioning
// and wall matching, location debugging and position recording (record.h);
// each operation is specified beside its declaration in
// internal/service/location.h.
//
// Features and placement rows are kept in the tables "map_feature" and
// "map_device" through the module's DAOs; devices, links, parameter
// documents and maps are reached through the device and map services of the
// registry (service::Device(), service::SpaceMap()), looked up per call.
// The anchor-range diagnostics come from the injected AnchorDiagStore.
//
// The configuration tools (valid.cpp, backup.cpp, import.cpp, migrate.cpp)
// write every map's parameters to the gateway, back up and restore a map's
// configuration (the due-time queue "map_location_backup" in the memory
// store), import parameter files and migrate documents of the older layout.
//
// Thread-safe: its state (the DAOs, whose connection serialises statements,
// the diagnostics store, the debug manager, the proximity and matching
// tables, the recorder) guards itself; no lock is held while another service
// is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/db/connection.h"
#include "internal/location/dao/map_device_dao.h"
#include "internal/location/dao/map_feature_dao.h"
#include "internal/location/dao/map_location_backup_dao.h"
#include "internal/location/logic/anchor_diag.h"
#include "internal/location/logic/auto_deploy.h"
#include "internal/location/logic/debug_manager.h"
#include "internal/location/logic/event_callbacks.h"
#include "internal/location/logic/pipeline.h"
#include "internal/location/logic/record.h"
#include "internal/location/logic/wall/match.h"
#include "internal/location/logic/zero_dim.h"
#include "internal/service/location.h"
#include "internal/space_map/model/space_map.h"

namespace vek::location {

// Rebuilds the wall model of one map from its "map" feature's properties.
using WallRebuild = std::function<Status(uint32_t map_id, const Json& props)>;
// Refreshes proximity positioning before the map parameters are written.
using ProximityRefresh = std::function<Status(const Context&)>;

struct LocationOptions {
  // The websocket send-to-all; empty: frames are dropped.
  FrameSink frames;
  // The bus of "location_pos"; null: the process-wide bus.
  Bus* bus = nullptr;
  // Empty: ShowAnchorDiag registers nothing, and a self-calibration that
  // has to measure finds no ranges.
  RegisterEventCallback register_callback;
  // Pairs with register_callback: the self-calibration removes its callback
  // when measuring ends.
  RemoveEventCallback remove_callback;
  // The self-calibration's timing, waits and solver; defaults for the
  // program.
  AutoDeployOptions deploy;
  RecorderOptions recorder;
  // Empty: the process-wide wall managers (wall::UpdateMapWallManager).
  WallRebuild wall_rebuild;
  // Empty: updateZeroDimParam of this service.
  ProximityRefresh proximity_refresh;
  // The store of the backup queue; null: the process-wide store. Must
  // outlive the service.
  cache::Cache* cache = nullptr;
};

class sLocation : public ILocation {
 public:
  // `clock` must outlive the service; `diag` is shared with the protocol
  // side that fills it.
  sLocation(std::shared_ptr<db::Connection> conn,
            std::shared_ptr<AnchorDiagStore> diag,
            const Clock& clock = DefaultClock(), LocationOptions opts = {});

#define VEK_SLOCATION_DECLARE(Op, In, Out) \
  Result<Out> Op(const Context& ctx, const In& in) override;
  VEK_ILOCATION_OPERATIONS(VEK_SLOCATION_DECLARE)
#undef VEK_SLOCATION_DECLARE
  Status SearchFeature(const Context& ctx, const SearchMapFeatureInput& in,
                       SearchMapFeatureOutput& out) override;
  Status LoadGroupTags(const Context& ctx, const LoadLocationGroupTagsInput& in,
                       LoadLocationGroupTagsOutput& out) override;
  Status CheckBackup(const Context& ctx) override;
  Status Migrate(const Context& ctx) override;
  Status ValidAllMapWall(const Context& ctx) override;

  Result<ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const ProcessDeviceOfflineInput& in) override;
  Status ProcessPosEvent(const Context& ctx, const Json& event) override;

  Status Debug(const Context& ctx, const DebugLocationInput& in) override;
  Result<DebugLocationStatusOutput> DebugStatus(
      const Context& ctx, const DebugLocationStatusInput& in) override;
  Status DebugMultiMap(const Context& ctx,
                       const DebugMultiMapInput& in) override;
  Result<DebugMultiMapStatusOutput> DebugMultiMapStatus(
      const Context& ctx) override;
  Result<LoadLocationAreaOutput> LoadLocationArea(
      const Context& ctx, const LoadLocationAreaInput& in) override;
  Status UpdateLocationAreaFrequency(
      const Context& ctx, const UpdateLocationAreaFrequencyInput& in) override;
  void ShowAnchorDiag(const Context& ctx) override;
  void ShowTagDiag(const Context& ctx) override;

  Status AutoDeploy(const Context& ctx,
                    const AutoDeployDeviceInput& in) override;
  Result<AutoDeployDeviceProgressOutput> AutoDeployProgress(
      const Context& ctx, const AutoDeployDeviceProgressInput& in) override;

  Status StartRecord(const Context& ctx,
                     const StartDeviceRecordInput& in) override;
  Status StopRecord(const Context& ctx) override;
  Result<LoadDeviceRecordStatusOutput> RecordStatus(
      const Context& ctx) override;
  Result<DownloadDeviceRecordOutput> DownloadRecordFile(
      const Context& ctx) override;

  // Loads the proximity areas (map features of type "zeroDim", see
  // zero_dim.h) and switches proximity positioning on for good. Called by
  // the gateway map-parameter validation while the setting
  // "open.enable.zero.dim.location" is on. Errors of the feature search and
  // of the map query as they come; nothing is loaded then.
  Status updateZeroDimParam(const Context& ctx);

  // The range-report callback registered under "anchor_diag": stores the
  // "AnchorRange" reports of the protocol's events.
  void OnAnchorDiag(const Context& ctx, const Json& event);

  const DebugManager& debug_manager() const { return debug_; }
  location::AutoDeploy& auto_deploy() { return deploy_; }
  const wall::WallMatcher& wall_matcher() const { return walls_; }

  // Places the devices of `uids` that have no row on this building and map
  // (moving those that stood elsewhere; their row properties are cleared)
  // and, with `clear_links`, deletes every link of those new ones. Errors of
  // the read, the placement and the link service as they come.
  Status AddDevicesToMap(const Context& ctx, uint32_t building_id,
                         uint32_t map_id, const std::vector<std::string>& uids,
                         bool clear_links);

  // The distance in metres between two coordinates of one map. A "WGS84"
  // coordinate is first turned into local metres with the map's
  // longitude/latitude-to-local rows; none when those rows are not two rows
  // of three finite numbers. Coordinates need three numbers.
  static std::optional<double> Cal3DDis(const DeviceCoordinate& a,
                                        const DeviceCoordinate& b,
                                        const space_map::Affine& to_local);
  // The coordinate a parameter document holds: "pos" with at least three
  // numbers, and "csr"; none otherwise.
  static std::optional<DeviceCoordinate> ParseCoordinate(const Json& doc);

 private:
  // Map features by map id, each map's in row order.
  using FeaturesByMap = std::map<uint32_t, std::vector<MapFeature>>;
  // Per uid asked for, the other end of each of its links with the link's
  // documents.
  using LinksByUid =
      std::map<std::string, std::map<std::string, iot::model::LinkParam>>;

  // valid.cpp: the document of `rows` on `maps` with their features, written
  // to the gateway; the map entries of that document; the links of `uids`;
  // the wall rebuild of every map's "map" features.
  Status valid(const Context& ctx, const std::vector<dao::MapDeviceRow>& rows,
               const std::vector<space_map::SpaceMapWithParam>& maps,
               const FeaturesByMap& features);
  Result<Json> buildMaps(const Context& ctx,
                         const std::vector<dao::MapDeviceRow>& rows,
                         const std::vector<space_map::SpaceMapWithParam>& maps,
                         const FeaturesByMap& features);
  Result<LinksByUid> queryLinks(const Context& ctx,
                                const std::vector<std::string>& uids);
  Status validMapWall(const FeaturesByMap& features);

  // backup.cpp: one backup of map `map_id` (every placed device for 0); no
  // placed device: no backup and no error.
  Status backupMap(const Context& ctx, uint32_t map_id);

  // migrate.cpp: the parameter and shadow documents of the older layout.
  Status migrateData(const Context& ctx);

  // map_device_query.cpp: the links of `anchors` (devices of map `map_id`,
  // at their place in `out.Devices` by `index`) with the names of their
  // ends and, between two devices of the map, their figures.
  Status AddAnchorLinks(const Context& ctx, uint32_t map_id,
                        const space_map::Affine& to_local,
                        const std::vector<std::string>& anchors,
                        const std::map<std::string, size_t>& index,
                        QueryMapDeviceOutput& out) const;

  // The link figures of `link` between two devices of the map.
  void FillDiagnostics(DeviceLinkWithName& link,
                       const std::optional<DeviceCoordinate>& one,
                       const std::optional<DeviceCoordinate>& two,
                       const space_map::Affine& to_local, uint32_t map_id,
                       std::vector<std::string>& warned) const;

  std::shared_ptr<db::Connection> conn_;
  std::shared_ptr<AnchorDiagStore> diag_;
  const Clock& clock_;
  RegisterEventCallback register_callback_;
  dao::MapDeviceDao devices_;
  dao::MapFeatureDao features_;
  dao::MapLocationBackupDao backups_;
  cache::Cache* cache_;
  WallRebuild wall_rebuild_;
  ProximityRefresh proximity_refresh_;
  DebugManager debug_;
  ZeroDim zero_dim_;
  wall::WallMatcher walls_;
  PosPipeline pipeline_;
  PosRecorder recorder_;
  location::AutoDeploy deploy_;  // the class, not the operation
};

}  // namespace vek::location
