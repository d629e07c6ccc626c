// The handlers that exchange files with the browser: the firmware upload,
// the device, status and network-parameter CSV exports and the
// network-parameter import.
//
// Exports are written to a private temporary file (mode 0600, in the
// system's temporary directory) through a 4096-byte buffer, read back and
// served as an attachment only once complete; the file is removed on every
// way out. A failure after the file was created answers its coded error and
// sends nothing. Times are written in the server's local time zone, uids in
// upper case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/iot/v1/files.h"
#include "common/core/error.h"
#include "common/web/ctx.h"
#include "internal/iot/controller/iot/controller.h"

namespace vek::iot::controller {

// Series, version and checksum of a firmware file name
// "<series>_v<digits and dots>[_<32 lower-case hex digits>].bin" (the
// shortest series that lets the rest match); nullopt when the name does not
// have that form or is longer than 255 bytes.
struct FirmwareName {
  std::string series;
  std::string version;
  std::string checksum;  // empty when the name has none
  bool operator==(const FirmwareName&) const = default;
};
std::optional<FirmwareName> ParseFirmwareName(std::string_view name);

// "YYYY-MM-DD hh:mm:ss" of Unix seconds in the local time zone.
std::string LocalTimeText(int64_t unix_sec);

Result<nlohmann::json> AddDeviceFirmware(web::Ctx& c,
                                         const v1::AddDeviceFirmwareReq& req);
Result<nlohmann::json> ExportDevice(web::Ctx& c,
                                    const v1::ExportDeviceReq& req);
Result<nlohmann::json> ExportDeviceStatus(web::Ctx& c,
                                          const v1::ExportDeviceStatusReq& req);
Result<nlohmann::json> ExportNetParam(web::Ctx& c,
                                      const v1::ExportNetParamReq& req);
// Every record is checked (and validated by `check` as "NetParam") before
// one batch update of the desired network settings; one bad record refuses
// the whole file.
Result<nlohmann::json> ImportNetParam(web::Ctx& c, const DocumentCheck& check);

}  // namespace vek::iot::controller
