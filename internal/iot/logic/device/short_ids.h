// ShortIds: the over-the-air short ids (sids) of relayed devices (gateways,
// beacons, beacon tags), handed out on request and translated both ways.
//
// A well-formed sid has bits 3..4 equal to 01, its slot (sid >> 5) in
// 1..2047 and the kind code in its low three bits: 3 gateway, 1 beacon,
// 2 beacon tag. Kinds without a code get slot × 32 (not well-formed).
//
// Memory-store keys (group is the short-id group, kind a decimal number):
//   "iot_online_device_uid_or_sid-<group>-<kind>"  hash of confirmed sids:
//       uid → sid (integer) and "<sid>" → uid; no expiry
//   "iot_device_uid_-<group>-<kind>"  hash of every sid handed out:
//       uid → sid and "s-<sid>" → uid; no expiry
//   "iot_conflict_sid_-<group>-<kind>-<sid>"  "<uid>-<sid>": a device that
//       asked for a sid held by another, and the sid it got; 30 s
//   "iot_device_assign_sid_lock_-<uid>"  1 while an allocation for the uid
//       may not run again; 10 s, never removed
//   "iot_device_sid_group-<uid>"  the cached short-id group; 10 s
//
// Each claim is one atomic set-if-absent of a hash field, so two devices never
// get the same sid in one table. Nothing is released while the process runs
// (the tables are lost at restart, when every device asks again).
//
// Thread-safe: the random generator has its own lock; everything else lives
// in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/enum/device_type.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

// The row calls of the short ids. Errors are the persistence's.
class ShortIdRows {
 public:
  virtual ~ShortIdRows() = default;
  // Writes the row's `sid` column.
  virtual Status UpdateSid(const Context& ctx, const std::string& uid,
                           int64_t sid) = 0;
  // The row's `sid_group`; none when there is no such device.
  virtual Result<std::optional<std::string>> LoadSidGroup(
      const Context& ctx, const std::string& uid) = 0;
  // The rows of (group, kind) whose sid is listed: uid, sid, name, number.
  virtual Result<std::vector<ddl::Device>> QueryDeviceBySid(
      const Context& ctx, const std::string& sid_group, DeviceType kind,
      const std::vector<int64_t>& sids) = 0;
};

class RdbmsShortIdRows : public ShortIdRows {
 public:
  explicit RdbmsShortIdRows(std::shared_ptr<rdbms::Rdbms> rdbms)
      : rdbms_(std::move(rdbms)) {}
  Status UpdateSid(const Context& ctx, const std::string& uid,
                   int64_t sid) override;
  Result<std::optional<std::string>> LoadSidGroup(
      const Context& ctx, const std::string& uid) override;
  Result<std::vector<ddl::Device>> QueryDeviceBySid(
      const Context& ctx, const std::string& sid_group, DeviceType kind,
      const std::vector<int64_t>& sids) override;

 private:
  std::shared_ptr<rdbms::Rdbms> rdbms_;
};

// The sid helpers.
bool IsWellFormedSid(int64_t sid);
// 3 gateway, 1 beacon, 2 beacon tag, 0 otherwise.
int64_t SidKindCode(DeviceType kind);
// The kind a sid's low three bits name; kNone for none.
DeviceType SidKind(int64_t sid);

class ShortIds {
 public:
  // `gen` draws the random slots (seeded from std::random_device when none
  // is given).
  ShortIds(cache::Cache cache, std::shared_ptr<ShortIdRows> rows,
           TaskRunner run = DefaultTaskRunner(),
           DelayRunner after = DefaultDelayRunner(),
           std::optional<std::mt19937> gen = std::nullopt);

  // The sid the device is to use (0 when none can be given: an allocation of
  // the uid ran less than 10 s ago, the device holds a sid that is not
  // well-formed while offering a well-formed one, or the table is full),
  // with the device that was told to move off the offered sid, if any.
  // Errors: the store's, unchanged.
  Result<model::LoadOrAssignDeviceSidOutput> LoadOrAssignDeviceSid(
      const Context& ctx, const model::LoadOrAssignDeviceSidInput& in);
  // The confirmed sid of the uid; 0 when none.
  Result<model::LoadCacheSidOutput> LoadCacheSid(
      const Context& ctx, const model::LoadCacheSidInput& in);
  // The uid confirmed with the sid; kind 0 takes the kind from the sid.
  Result<model::LoadCacheUidBySidOutput> LoadCacheUidBySid(
      const Context& ctx, const model::LoadCacheUidBySidInput& in);
  // The uids the sids were handed out to (allocation table).
  Result<model::QueryCacheUidBySidOutput> QueryCacheUidBySid(
      const Context& ctx, const model::QueryCacheUidBySidInput& in);
  // The device's short-id group, cached 10 s; "" for an unknown device.
  // Errors: the store's or the persistence's.
  Result<model::LoadSidGroupOutput> LoadSidGroup(
      const Context& ctx, const model::LoadSidGroupInput& in);
  // Uid and display name of the stored rows holding the sids. Errors: the
  // persistence's.
  Result<model::QueryBySidOutput> QueryBySid(const Context& ctx,
                                             const model::QueryBySidInput& in);
  // Nothing to do: old sids are dropped by the start-up migration.
  Status DeleteDeviceByOldSid(const Context& ctx,
                              const model::DeleteDeviceByOldSidInput& in);

 private:
  int64_t DrawSid(DeviceType kind);
  // Steps after the online table was consulted; `t` receives the sid.
  Status Allocate(const Context& ctx,
                  const model::LoadOrAssignDeviceSidInput& in, int64_t& t);
  void StartRowWrite(const std::string& uid, int64_t sid,
                     const std::string& table, bool table_written);

  cache::Cache cache_;
  std::shared_ptr<ShortIdRows> rows_;
  TaskRunner run_;
  DelayRunner after_;
  std::mutex gen_mu_;
  std::mt19937 gen_;  // guarded by gen_mu_
};

}  // namespace vek::iot::device
