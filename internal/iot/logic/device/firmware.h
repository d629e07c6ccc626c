// FirmwareStore: where firmware version lists and images come from, the
// uploaded images, the expected-firmware settings and the version each device
// reports.
//
// The setting "open.device.firmware" ({"useLocal": bool}, read through the
// settings cache at each call; absent means false) chooses the source: the
// firmware service behind FirmwareClient, or the table of uploaded images
// "iot_device_firmware" (unique on series and version).
//
// Settings and memory-store keys:
//   "iot.device.expect.firmware.<kind>.<series>"  {"version", "series",
//       "deviceType"}: the version the automatic upgrade keeps devices on
//   "iot_firmware_version_<uid>"  "<series>-<version>", 60 s: the last
//       reported version written to the device record
//
// Thread-safe: no state of its own besides the handles.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cache/cache.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/device/firmware_client.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/logic/rdbms/rdbms.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

inline constexpr char kFirmwareSourceKey[] = "open.device.firmware";
inline constexpr char kExpectFirmwarePrefix[] = "iot.device.expect.firmware.";
inline constexpr char kFirmwareVersionKeyPrefix[] = "iot_firmware_version_";

// The oldest anchor firmware ever offered, "1.3.5.2" packed.
inline constexpr uint32_t kMinAnchorFirmware = 0x01030502;

class FirmwareStore {
 public:
  // The settings are those of the registered configuration service.
  // `debug_mode` reads the process's debug switch (the composition root
  // passes the system module's; modules meet only through the registry).
  FirmwareStore(std::shared_ptr<rdbms::Rdbms> rdbms, cache::Cache cache,
                std::shared_ptr<FirmwareClient> client,
                std::function<bool()> debug_mode,
                TaskRunner run = DefaultTaskRunner());

  // Stores the upload, replacing a row of the same series and version (its
  // kind too). Errors: the persistence's, unchanged.
  Status AddFirmware(const Context& ctx,
                     const model::AddDeviceFirmwareInput& in);
  // The versions offered for the series that devices of the kind use (online
  // or not); none and no request when no device has a series. From the
  // service: versions below 1.3.5.2 are hidden for anchors, and outside debug
  // mode versions whose last part is not 0 are hidden for every kind but
  // tags; a series left without versions is absent. From the table: the
  // uploaded rows of the kind, by series, without notices or filters. "auto"
  // is true for "TDOA" only. Errors: the settings' read error, the device
  // read's error, the client's errors, kInternalError (50) wrapping a table
  // read error.
  Result<model::QueryDeviceFirmwareOutput> QueryFirmware(
      const Context& ctx, const model::QueryFirmwareInput& in);
  // Records the reported version in the device record, at most once per
  // 60 s for an unchanged report. The write runs on the task runner; its
  // failure is logged and leaves the memory key unset, so the next report
  // retries. Errors: the memory store's read error (the write still runs).
  Status UpdateFirmware(const Context& ctx,
                        const model::UpdateDeviceFirmwareInput& in);
  // Writes the expected version of (kind, series). Errors: the settings'.
  Status UpdateExpectFirmware(const Context& ctx,
                              const model::UpdateExpectFirmwareInput& in);
  // The expected versions of the kind (of every kind for kind 0), in the
  // settings store's order; empty settings are skipped. Errors: the
  // settings'.
  Result<model::QueryExpectFirmwareOutput> QueryExpectFirmware(
      const Context& ctx, const model::QueryExpectFirmwareInput& in);
  // The expected version of (kind, series); "" when none is set. Errors: the
  // settings'.
  Result<model::LoadExpectFirmwareOutput> LoadExpectFirmware(
      const Context& ctx, const model::LoadExpectFirmwareInput& in);

  // The image for an upgrade run. Errors: the settings' read error; from the
  // table kInternalError (50) wrapping a read error and kInvalidParameter
  // (53) "固件不存在" when no row of the kind, series and version exists; the
  // client's errors.
  Result<FirmwareImage> GetFirmware(const Context& ctx, DeviceType kind,
                                    const std::string& series,
                                    const std::string& version);
  // The firmware service client the upgrade runs share.
  const std::shared_ptr<FirmwareClient>& GetClient() const { return client_; }

 private:
  Result<bool> UseLocal(const Context& ctx);

  std::shared_ptr<rdbms::Rdbms> rdbms_;
  cache::Cache cache_;
  std::shared_ptr<FirmwareClient> client_;
  std::function<bool()> debug_mode_;
  TaskRunner run_;
};

// The expected-firmware setting key of (kind, series).
std::string ExpectFirmwareKey(DeviceType kind, const std::string& series);

}  // namespace vek::iot::device
