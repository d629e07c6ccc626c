// The device persistence: the only code that reads and writes the device,
// parameter, shadow and status tables (links and the log have their own
// operations beside these).
//
// Every operation takes the caller's context, joins the transaction it
// carries, and returns the database layer's error unchanged
// (kDbOperationError with SQLite's text as the cause); callers attach their
// own codes. `fields` lists the columns to read (names from the column-name
// records of internal/iot/dao); empty reads every column. A list filter with
// an empty list matches no row and no delete runs without a condition,
// except where an operation says otherwise.
//
// Beside the tables the object owns the registry of devices stored at start
// (`knownDevices`, which saves the registration write of devices already
// stored) and decides the process-wide uid case mode (utility/device/uid.h)
// once, in InitRegisterDevice.
//
// The online rule: with S the server start time, a stored row is online only
// when `online` is true and `online_time` > S; otherwise it is offline with
// online time S. SearchDevice and QueryUpgradeDevice apply it in their
// conditions, SearchDevice also to the rows it returns; LoadDevice and
// QueryDevice return stored values.
//
// Shadow documents (`reported`, `desired`) are written with the canonical
// encoder (utils::EncodeCanonical), so a shadow is out of step exactly when
// its desired text is not empty and differs byte for byte from its reported
// text. Parameter and status documents are written with the standard
// encoder.
//
// Thread-safe: no locks of its own; the connection serialises statements and
// `knownDevices` is a concurrent map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/enum/device_type.h"
#include "common/utils/map/sync_map.h"
#include "internal/iot/dao/dao.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/iot/model/device.h"

namespace vek::iot::rdbms {

// The data-access objects of the device tables on one connection.
struct Daos {
  explicit Daos(std::shared_ptr<db::Connection> conn,
                const Clock& clock = DefaultClock())
      : device(conn, clock),
        shadow(conn, clock),
        param(conn, clock),
        status(conn, clock),
        log(conn, clock),
        link(conn, clock),
        firmware(conn, clock) {}
  dao::DeviceDao device;
  dao::DeviceShadowDao shadow;
  dao::DeviceParamDao param;
  dao::DeviceStatusDao status;
  dao::DeviceLogDao log;
  dao::DeviceLinkDao link;
  dao::DeviceFirmwareDao firmware;
};

// The partial update of a device row: each present field sets its column
// (also to "" or 0), an absent one leaves it untouched. UserData is the
// document already encoded.
struct DeviceUpdate {
  std::optional<std::string> Name;
  std::optional<bool> Online;
  std::optional<int64_t> OnlineTime;
  std::optional<int64_t> Number;
  std::optional<int64_t> Sid;
  std::optional<std::string> SidGroup;
  std::optional<std::string> NumberGroup;
  std::optional<std::string> Series;
  std::optional<std::string> Product;
  std::optional<std::string> Version;
  std::optional<int64_t> Power;
  std::optional<std::string> ManufactureDate;
  std::optional<bool> NeedRestart;
  std::optional<std::string> UserData;
  std::optional<std::string> ExtentProduct;
};

// A row of knownDevices.
struct KnownDevice {
  std::string uid;
  int64_t type = 0;
  std::string protocol;
  std::string decimal_uid;
  bool operator==(const KnownDevice&) const = default;
};

// The server start time S in Unix seconds (IStatus::LoadStartTime in the
// program).
using StartTimeFn = std::function<Result<int64_t>(const Context&)>;

// S from the registered start-time status service, looked up at each call.
StartTimeFn RegistryStartTime();

class Rdbms {
 public:
  // `clock` gives the status report times and must outlive the object.
  Rdbms(std::shared_ptr<Daos> daos, StartTimeFn start_time,
        const Clock& clock = DefaultClock());
  Rdbms(const Rdbms&) = delete;
  Rdbms& operator=(const Rdbms&) = delete;

  const Daos& daos() const { return *daos_; }

  // ---- devices ----

  // Start-up, once, before any registration: loads every stored row into
  // knownDevices and decides the uid case mode from the stored uids (kinds 6
  // and 7 and uids without letters do not count). Both cases stored: the
  // upper-case devices are deleted with their status, shadows, parameters and
  // links (each logged at WARN; an error of that delete is logged and
  // dropped) and the mode stays lower case. Only upper case: the mode is
  // switched on. Returns only the error of the read.
  Status InitRegisterDevice(const Context& ctx);
  // Inserts the row (uid, type, protocol, and for anchors and tags the
  // decimal uid), or on a uid conflict updates exactly those columns; does
  // nothing when knownDevices has the uid with the same kind and protocol
  // and, for anchors and tags, a decimal uid.
  Status RegisterDevice(const Context& ctx, DeviceType kind,
                        const std::string& protocol, const std::string& uid);
  // Inserts the rows whose uid is not stored yet (uid, type, decimal uid for
  // anchors and tags; protocol empty) and leaves existing rows alone.
  Status BatchRegisterDevice(const Context& ctx,
                             const std::map<std::string, DeviceType>& devices);
  // One update of the row of `uid` setting the present fields.
  Status UpdateDevice(const Context& ctx, const std::string& uid,
                      const DeviceUpdate& update);
  // Sets `online` and `online_time`; going offline only when the stored
  // online time is older than `online_time`. True when a row matched (an
  // unknown uid or an older offline update give false and no error).
  Result<bool> UpdateDeviceOnline(const Context& ctx, const std::string& uid,
                                  bool online, int64_t online_time);
  // Runs `fn` in one transaction of the device database (joining the one
  // `ctx` carries); the calls inside pass on the context `fn` receives.
  Status Transaction(const Context& ctx,
                     const std::function<Status(const Context&)>& fn);
  // A row's new online state, for UpdateDeviceOnlineMany.
  struct OnlineState {
    std::string uid;
    bool online = false;
    int64_t online_time = 0;
  };
  // UpdateDeviceOnline for every row in order, in one transaction: whether
  // each matched a row, or the error that rolled the whole batch back.
  Result<std::vector<bool>> UpdateDeviceOnlineMany(
      const Context& ctx, const std::vector<OnlineState>& rows);
  // The row of `uid`, none when there is none; stored online values.
  Result<std::optional<model::Device>> LoadDevice(
      const Context& ctx, const std::string& uid,
      const std::vector<std::string>& fields = {});
  // The rows of `uids`; every row for no uids. Stored online values.
  Result<std::vector<model::Device>> QueryDevice(
      const Context& ctx, const std::vector<std::string>& uids,
      const std::vector<std::string>& fields = {});
  // The paged device search; the total counts every match regardless of
  // paging (page size <= 0 returns every match). Rows in the engine's order.
  Result<model::SearchDevicesOutput> SearchDevice(
      const Context& ctx, const std::vector<std::string>& fields,
      const model::SearchDevicesInput& in);
  // The cascade in one transaction: device, status, shadow and parameter rows
  // of `uids`, then the links that name one of them. On success the uids
  // leave knownDevices; on failure nothing is deleted and the error returned.
  Status DeleteDevices(const Context& ctx,
                       const std::vector<std::string>& uids);
  // The online devices of `kind` and `series`, without those of version
  // `not_version` when it is not empty; uid, version, type and protocol only.
  Result<std::vector<model::Device>> QueryUpgradeDevice(
      const Context& ctx, DeviceType kind, const std::string& series,
      const std::string& not_version);
  // The largest number in (number group, kind); 0 when none.
  Result<int64_t> LoadMaxDeviceNumber(const Context& ctx,
                                      const std::string& number_group,
                                      DeviceType kind);
  // Rows of (short-id group, kind) whose sid is in `sids`.
  Result<std::vector<ddl::Device>> QueryDeviceBySid(
      const Context& ctx, const std::string& sid_group, DeviceType kind,
      const std::vector<int64_t>& sids,
      const std::vector<std::string>& fields = {});

  // The row of knownDevices for `uid`.
  std::optional<KnownDevice> Known(const std::string& uid) const;

  // ---- parameters ----

  // Inserts or replaces the document of (uid, name); an empty document (null
  // or without members) is written as null. A document holding a non-finite
  // number fails with kInvalidParameter.
  Status UpdateDeviceParam(const Context& ctx, const std::string& uid,
                           const std::string& name, const Json& param);
  // The same for every record in one upsert; nothing for no records.
  Status BatchUpdateDeviceParams(const Context& ctx,
                                 const std::vector<model::DeviceParam>& params);
  // Rows with uid in `uids` (no uids: no uid filter) and name in `names` (no
  // names: every name).
  Result<std::vector<ddl::DeviceParam>> QueryDeviceSomeParams(
      const Context& ctx, const std::vector<std::string>& uids,
      const std::vector<std::string>& names,
      const std::vector<std::string>& fields = {});
  // Deletes the rows with uid in `uids` and name in `names`; either list
  // empty deletes nothing.
  Status DeleteDeviceSomeParams(const Context& ctx,
                                const std::vector<std::string>& uids,
                                const std::vector<std::string>& names);

  // ---- shadows ----

  // Upsert on (uid, name): a new row takes reported, desired and reported
  // time from the record, an existing row only reported and reported time.
  Status UpdateDeviceReported(const Context& ctx,
                              const std::vector<model::DeviceShadow>& shadows);
  // Upsert replacing only desired; null and a document without members are
  // both written as "".
  Status UpdateDeviceDesired(const Context& ctx, const std::string& uid,
                             const std::string& name, const Json& desired);
  // The same for every uid, except that a document without members is
  // written as "{}". Nothing for no uids.
  Status BatchUpdateDeviceSameDesired(const Context& ctx,
                                      const std::vector<std::string>& uids,
                                      const std::string& name,
                                      const Json& desired);
  // Upsert replacing desired by each record's; with `force`, an existing
  // row's reported becomes "" too. Nothing for no records.
  Status BatchUpdateDeviceDesires(
      const Context& ctx, const std::vector<model::DeviceShadow>& shadows,
      bool force);
  // Field-path updates of desired: each key of the fields document is a
  // dotted path set inside the row's desired document (or its reported one
  // when desired is ""); a row whose starting text does not decode keeps its
  // desired; a uid without a row gets one whose desired is the fields
  // document itself, keys taken literally. Read and write run in one
  // transaction, so two updates of one shadow never lose each other's
  // fields.
  Status BatchUpdateDeviceSameDesiredFields(
      const Context& ctx, const std::vector<std::string>& uids,
      const std::string& name, const Json& fields);
  Status BatchUpdateDeviceDesiredFields(
      const Context& ctx, const std::string& name,
      const std::map<std::string, Json>& fields);
  // The out-of-step rows with uid in `uids` (no uids: none) and name in
  // `names` (no names: every name).
  Result<std::vector<ddl::DeviceShadow>> QueryDirtyDevices(
      const Context& ctx, const std::vector<std::string>& uids,
      const std::vector<std::string>& names,
      const std::vector<std::string>& fields = {});
  // Rows with uid in `uids` and name in `names`, each filter only when its
  // list is not empty; a desired "" or "null" comes back as the reported
  // text (the table is not changed).
  Result<std::vector<ddl::DeviceShadow>> QueryDeviceSomeShadows(
      const Context& ctx, const std::vector<std::string>& uids,
      const std::vector<std::string>& names,
      const std::vector<std::string>& fields = {});
  // Deletes the rows with uid in `uids` and name in `names`; either list
  // empty deletes nothing.
  Status DeleteDeviceSomeShadows(const Context& ctx,
                                 const std::vector<std::string>& uids,
                                 const std::vector<std::string>& names);

  // ---- status ----

  // Upsert on (uid, source) of the document and reported time = now; an
  // empty document moves only the time (a new row starts with "").
  Status UpdateDeviceStatus(const Context& ctx, const std::string& uid,
                            const std::string& source, const Json& reported);
  // Upserts of many rows in one transaction, each with its own reported
  // time; a document without members moves only the time, as above. Two
  // rows of one (uid, source): the later one wins.
  Status BatchUpdateDeviceStatus(const Context& ctx,
                                 const std::vector<model::DeviceStatus>& rows);
  // The rows of `uid` (of `sources` when given), newest first, decoded.
  Result<std::vector<model::DeviceStatus>> LoadDeviceSomeStatus(
      const Context& ctx, const std::string& uid,
      const std::vector<std::string>& sources,
      const std::vector<std::string>& fields = {});
  // Rows filtered by uids and sources (when not empty) and by the time
  // bounds (when > 0, both inclusive), paged as SearchDevice, unsorted.
  Result<model::SearchDeviceSomeStatusOutput> SearchDeviceSomeStatus(
      const Context& ctx, const std::vector<std::string>& fields,
      const model::SearchDeviceSomeStatusInput& in);

 private:
  Status WriteDesiredFields(const Context& ctx, const std::string& name,
                            const std::map<std::string, Json>& fields);

  std::shared_ptr<Daos> daos_;
  StartTimeFn start_time_;
  const Clock& clock_;
  Map<std::string, KnownDevice> known_;
};

// The service record of a row: kind and protocol, power, the user document
// decoded ("" and undecodable text give null).
model::Device ToDevice(const ddl::Device& row);

}  // namespace vek::iot::rdbms
