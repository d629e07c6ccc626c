// The service interface of the location configuration and position
// processing. Implementations are registered through services.h and are
// thread-safe. The records of the operations are in internal/location/model
// (those that carry the device service's records in location_device.h).
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/location/model/auto_deploy.h"
#include "internal/location/model/config.h"
#include "internal/location/model/device_offline.h"
#include "internal/location/model/feature.h"
#include "internal/location/model/map_device.h"
#include "internal/location/model/tools.h"
#include "internal/service/location_device.h"

// X(name, input record, output record) for the map-feature, map-device and
// configuration operations of ILocation except SearchFeature and LoadGroupTags
// (which return their records also with an error), in the order of the
// interface; records are of vek::location.
//
// Errors: code 53 with the operation's own message for refused input ("map
// not exist", "part device not found", "device %s not support add link",
// "link is not linked to self", "device coordinates length error", "backup
// not exist", "backup data invalid"; the code's text for the refused feature
// batches); code 50 wrapping a database failure
// where the operation says so; otherwise the database and service errors as
// they come. A failure stops an operation where it is: rows placed and links
// changed before it stay.
//
// The configuration tools:
// - Valid writes one document of every map with placed devices and the
//   gateway parameters to the gateway pseudo-device ("WriteGatewayAllParam",
//   without waiting for an answer; a failure to hand it to the sender is
//   returned), then, for a non-zero map id, rebuilds the wall model of every
//   map with devices and a "map" feature (the first failure is returned).
// - LoadGroupTags / UpdateGroupTags read and replace the gateway's tag
//   groups; a failing name lookup returns the groups without names and the
//   error.
// - Backup queues a backup of the map 10 s ahead (never fails); CheckBackup
//   below takes the due ones. ValidBackup restores a backup into a map: 53
//   "backup not exist", 53 "backup data invalid" for a stored text that is
//   not a JSON object (both change nothing). UpdateBackup and DeleteBackup do
//   not report a missing row. SearchBackup pages a map's backups by name
//   prefix, newest first.
// - ImportParam turns a parameter file (anchors, links, areas) into placed,
//   registered anchors with their parameters, links and "area" features; 53
//   "map not exist" for an unknown map, before anything is changed.
#define VEK_ILOCATION_OPERATIONS(X)                                         \
  X(AddFeature, AddMapFeatureInput, AddMapFeatureOutput)                    \
  X(Backup, BackupInput, BackupOutput)                                      \
  X(BatchAddFeature, BatchAddMapFeatureInput, BatchAddMapFeatureOutput)     \
  X(BatchDeleteFeature, BatchDeleteMapFeatureInput,                         \
    BatchDeleteMapFeatureOutput)                                            \
  X(BatchUpdateFeature, BatchUpdateMapFeatureInput,                         \
    BatchUpdateMapFeatureOutput)                                            \
  X(BatchUpsetDevices, BatchUpsetMapDeviceInput, BatchUpsetMapDeviceOutput) \
  X(DeleteBackup, DeleteBackupInput, DeleteBackupOutput)                    \
  X(DeleteFeature, DeleteMapFeatureInput, DeleteMapFeatureOutput)           \
  X(DeleteLinks, DeleteMapDeviceLinksInput, DeleteMapDeviceLinksOutput)     \
  X(ImportParam, ImportMapDeviceParamInput, ImportMapDeviceParamOutput)     \
  X(LoadFeature, LoadMapFeatureInput, LoadMapFeatureOutput)                 \
  X(Query, QueryMapDeviceInput, QueryMapDeviceOutput)                       \
  X(QueryCoordinate, QueryMapDeviceCoordinateInput,                         \
    QueryMapDeviceCoordinateOutput)                                         \
  X(Remove, RemoveMapDeviceInput, RemoveMapDeviceOutput)                    \
  X(Search, SearchMapDeviceInput, SearchMapDeviceOutput)                    \
  X(SearchBackup, SearchBackupInput, SearchBackupOutput)                    \
  X(Update, UpdateMapDeviceInput, UpdateMapDeviceOutput)                    \
  X(UpdateBackup, UpdateBackupInput, UpdateBackupInput)                     \
  X(UpdateCoordinate, UpdateMapDeviceCoordinateInput,                       \
    UpdateMapDeviceCoordinateOutput)                                        \
  X(UpdateFeature, UpdateMapFeatureInput, UpdateMapFeatureOutput)           \
  X(UpdateGroupTags, UpdateLocationGroupTagsInput,                          \
    UpdateLocationGroupTagsOutput)                                          \
  X(UpdateLinksForDevice, UpdateLinksForMapDeviceInput,                     \
    UpdateLinksForMapDeviceOutput)                                          \
  X(UpsetLinks, UpsetMapDeviceLinksInput, UpsetMapDeviceLinksOutput)        \
  X(Valid, ValidParamInput, ValidParamOutput)                               \
  X(ValidBackup, ValidBackupInput, ValidBackupOutput)

namespace vek {

class ILocation {
 public:
  virtual ~ILocation() = default;

#define VEK_ILOCATION_DECLARE(Op, In, Out)             \
  virtual Result<location::Out> Op(const Context& ctx, \
                                   const location::In& in) = 0;
  VEK_ILOCATION_OPERATIONS(VEK_ILOCATION_DECLARE)
#undef VEK_ILOCATION_DECLARE

  // The features of the given maps (all maps when none), of one type when
  // given, in row order. A search of exactly one map deletes its surplus
  // "map" features (all but the first); `out` still holds every row read,
  // and a failed clean-up is returned beside them. A failed read leaves
  // `out` empty and is returned unchanged.
  virtual Status SearchFeature(const Context& ctx,
                               const location::SearchMapFeatureInput& in,
                               location::SearchMapFeatureOutput& out) = 0;

  // The gateway's tag groups with the tags' display names. A failed read of
  // the groups leaves `out` empty; a failed name lookup leaves the groups in
  // `out` without names and is returned beside them.
  virtual Status LoadGroupTags(const Context& ctx,
                               const location::LoadLocationGroupTagsInput& in,
                               location::LoadLocationGroupTagsOutput& out) = 0;
  // Takes the backups that are due; a failed one is tried again 3 s later.
  // Returns the error of the last backup of the pass (each failure is
  // logged).
  virtual Status CheckBackup(const Context& ctx) = 0;
  // The start-up migration of parameter documents and shadows of the older
  // layout (and, with lower-case uids, of placement rows whose uid has upper
  // case letters). Finds nothing and only reads once it has run.
  virtual Status Migrate(const Context& ctx) = 0;
  // Rebuilds the wall model of every map from its "map" feature; the first
  // failure is returned.
  virtual Status ValidAllMapWall(const Context& ctx) = 0;

  // Clears the wall-matching state of a tag or beacon tag that went offline;
  // other kinds and unknown uids are ignored. Never fails.
  virtual Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const location::ProcessDeviceOfflineInput& in) = 0;
  // Post-processes one "Pos" event {"uid", "name": "Pos", "data"} of a tag
  // and fans it out: the open-API message, then the "location_pos" event,
  // then the websocket frame. Runs on the caller's task and returns when the
  // pipeline has run, without waiting for the receivers of the fan-out. The
  // event is only read. Every problem is logged and passed over, except a
  // message that cannot be encoded (a NaN in "vel", ...): it ends the event
  // where it happens (nothing later is sent) and comes back as
  // kInvalidParameter, for the caller's guard to log.
  virtual Status ProcessPosEvent(const Context& ctx, const Json& event) = 0;

  // Location debugging. Debug replaces the debugged tags and anchors (none
  // when `TagUids` is empty) and writes them to the gateway; 53 "part device
  // not exist or repeat" for an unknown or repeated uid (nothing changed);
  // the gateway write's error is returned after the choice was changed.
  virtual Status Debug(const Context& ctx,
                       const location::DebugLocationInput& in) = 0;
  // The current choice; never fails.
  virtual Result<location::DebugLocationStatusOutput> DebugStatus(
      const Context& ctx, const location::DebugLocationStatusInput& in) = 0;
  // Not supported: 59.
  virtual Status DebugMultiMap(const Context& ctx,
                               const location::DebugMultiMapInput& in) = 0;
  virtual Result<location::DebugMultiMapStatusOutput> DebugMultiMapStatus(
      const Context& ctx) = 0;
  // Not implemented: 58.
  virtual Result<location::LoadLocationAreaOutput> LoadLocationArea(
      const Context& ctx, const location::LoadLocationAreaInput& in) = 0;
  virtual Status UpdateLocationAreaFrequency(
      const Context& ctx,
      const location::UpdateLocationAreaFrequencyInput& in) = 0;
  // Registers the anchor range-report callback "anchor_diag" with the
  // protocol's event callbacks (replacing one registered before).
  virtual void ShowAnchorDiag(const Context& ctx) = 0;
  // Nothing.
  virtual void ShowTagDiag(const Context& ctx) = 0;

  // Anchor self-calibration, one run at a time per short-id group.
  // AutoDeploy takes the group's lock, checks the anchors and starts the run
  // on tasks of its own, returning before it works: 1003 "部署任务已经在进行中"
  // while a run holds the lock (a refused start keeps it for its 5 s); 300
  // "部分设备不在线" when a listed anchor is not online, 300
  // "在线设备数量小于2个" for fewer than 2 anchors, 300
  // "不支持在线设备数量大于9个" for more than 9; the device search's error as
  // it comes; 50 wrapping a memory-store failure. AutoDeployProgress: whether a
  // run holds the lock, the stage recorded last, or the failure text of the
  // last run (stage 0); 50 wrapping a memory-store failure.
  virtual Status AutoDeploy(const Context& ctx,
                            const location::AutoDeployDeviceInput& in) = 0;
  virtual Result<location::AutoDeployDeviceProgressOutput> AutoDeployProgress(
      const Context& ctx,
      const location::AutoDeployDeviceProgressInput& in) = 0;

  // Position recording to CSV, one recording at a time. StartRecord: 60
  // "Recording in progress" while one runs or is starting; 53 "part device
  // not exist or not online" for an unknown or repeated uid; 60 with the
  // cause when the directory or the file cannot be made. StopRecord ends the
  // running recording within a second (idle: success). RecordStatus: 60 with
  // the cause when the state cannot be read. DownloadRecordFile: the newest
  // file by the start time in its name; 60 "record file not found".
  virtual Status StartRecord(const Context& ctx,
                             const location::StartDeviceRecordInput& in) = 0;
  virtual Status StopRecord(const Context& ctx) = 0;
  virtual Result<location::LoadDeviceRecordStatusOutput> RecordStatus(
      const Context& ctx) = 0;
  virtual Result<location::DownloadDeviceRecordOutput> DownloadRecordFile(
      const Context& ctx) = 0;
};

}  // namespace vek
