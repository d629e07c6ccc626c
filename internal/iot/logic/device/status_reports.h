// StatusReports: the latest status document of every (device, source) in the
// memory store, written behind to the status table, and the five sources that
// also set a device column.
//
// Memory-store keys:
//   "iot_device_status_limit_<uid>_<source>"  1, 1 s: one report per second
//   "iot_device_status_<uid>_<source>"        {"data": JSON text,
//       "updateTime": Unix ms of the last table write}, the report's expiry
//
// UpdateStatus takes at most one report per (uid, source) and second. A
// document that differs from the cached one sets its device column (sources
// "Power", "Product", "ExtentProduct", "Restart", "ManufactureDate") and is
// written to the table when the last write is more than 3 s old; an unchanged
// one is written once per sync interval. So a change within 3 s of a write
// reaches the table only with a later report (at the latest one sync interval
// later): this bounds the database writes per device.
//
// Column writes run on the injected runner; their errors are dropped and an
// exception inside them is logged at WARN. Table writes go through the
// write-behind StatusWriter: the documents due in one round (a second by
// default) are written together in one transaction, each pair's latest with
// the time of its report, so the table follows the reports within the round
// and a console with thousands of reporting devices commits once a round.
// Close writes what still waits (the orderly exit, before the database
// closes).
//
// Thread-safe: no state of its own besides the handles and the writer; the
// rate-limit key keeps two reports of one pair from overlapping.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/device/status_writer.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/status.h"

namespace vek::iot::device {

inline constexpr char kStatusLimitKeyPrefix[] = "iot_device_status_limit_";
inline constexpr char kStatusKeyPrefix[] = "iot_device_status_";

// The persistence calls of the status reports. Errors are the persistence's.
class StatusTables {
 public:
  virtual ~StatusTables() = default;
  // One transaction; each row with its own reported time.
  virtual Status BatchUpdateDeviceStatus(
      const Context& ctx, const std::vector<model::DeviceStatus>& rows) = 0;
  virtual Status UpdateDevice(const Context& ctx, const std::string& uid,
                              const rdbms::DeviceUpdate& update) = 0;
  virtual Result<std::vector<model::DeviceStatus>> LoadDeviceSomeStatus(
      const Context& ctx, const std::string& uid,
      const std::vector<std::string>& sources) = 0;
  virtual Result<model::SearchDeviceSomeStatusOutput> SearchDeviceSomeStatus(
      const Context& ctx, const model::SearchDeviceSomeStatusInput& in) = 0;
  virtual Result<model::SearchDevicesOutput> SearchDevice(
      const Context& ctx, const std::vector<std::string>& fields,
      const model::SearchDevicesInput& in) = 0;
};

// The calls on the device persistence (every column read).
class RdbmsStatusTables : public StatusTables {
 public:
  explicit RdbmsStatusTables(std::shared_ptr<rdbms::Rdbms> rdbms)
      : rdbms_(std::move(rdbms)) {}
  Status BatchUpdateDeviceStatus(
      const Context& ctx,
      const std::vector<model::DeviceStatus>& rows) override;
  Status UpdateDevice(const Context& ctx, const std::string& uid,
                      const rdbms::DeviceUpdate& update) override;
  Result<std::vector<model::DeviceStatus>> LoadDeviceSomeStatus(
      const Context& ctx, const std::string& uid,
      const std::vector<std::string>& sources) override;
  Result<model::SearchDeviceSomeStatusOutput> SearchDeviceSomeStatus(
      const Context& ctx,
      const model::SearchDeviceSomeStatusInput& in) override;
  Result<model::SearchDevicesOutput> SearchDevice(
      const Context& ctx, const std::vector<std::string>& fields,
      const model::SearchDevicesInput& in) override;

 private:
  std::shared_ptr<rdbms::Rdbms> rdbms_;
};

class StatusReports {
 public:
  // `clock` must outlive the object. With `start_writer` false the table
  // writes wait for writer().Flush() (tests drive them).
  StatusReports(cache::Cache cache, const Clock& clock,
                std::shared_ptr<StatusTables> tables,
                TaskRunner run = DefaultTaskRunner(),
                StatusWriterOptions writer = {}, bool start_writer = true);
  StatusReports(cache::Cache cache, const Clock& clock,
                std::shared_ptr<rdbms::Rdbms> rdbms,
                TaskRunner run = DefaultTaskRunner(),
                StatusWriterOptions writer = {}, bool start_writer = true);

  // Ends the table writer and writes the documents still waiting.
  // Idempotent.
  void Close() { writer_.Close(); }
  StatusWriter& writer() { return writer_; }

  // Keeps the report (see above). Errors: the memory store's error of the
  // final write; kInvalidParameter (53) when the document holds a NaN or an
  // infinity (nothing is cached then). A dropped report (inside the 1-s
  // limit, or the store failing on the limit key) succeeds.
  Status UpdateStatus(const Context& ctx, const model::UpdateStatusInput& in);
  // The cached document of (uid, source); null when none. Errors: the
  // store's read error.
  Result<model::LoadCacheSomeStatusOutput> LoadCacheSomeStatus(
      const Context& ctx, const model::LoadCacheSomeStatusInput& in);
  // The table rows of the uid (of the sources when given), newest first.
  // Errors: the persistence's, unchanged.
  Result<model::LoadSomeStatusOutput> LoadSomeStatus(
      const Context& ctx, const model::LoadSomeStatusInput& in);
  // The paged status search. Errors: the persistence's, unchanged.
  Result<model::SearchSomeStatusOutput> SearchSomeStatus(
      const Context& ctx, const model::SearchSomeStatusInput& in);
  // Product and extent product of each stored device of the uids (of every
  // device when no uid is given); no map when none is found. Errors:
  // kInternalError (50) wrapping a search error.
  Result<model::QueryProductOutput> QueryProduct(
      const Context& ctx, const model::QueryProductInput& in);

 private:
  cache::Cache cache_;
  const Clock& clock_;
  std::shared_ptr<StatusTables> tables_;
  TaskRunner run_;
  StatusWriter writer_;
};

}  // namespace vek::iot::device
