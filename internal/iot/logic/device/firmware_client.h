// The firmware service: version lists and images fetched over HTTPS with
// mutual TLS. FirmwareClient is what the firmware store and the upgrade runs
// call, so that their tests can put a fake behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/enum/device_type.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

// The records of a version list as the service sent them (nothing filtered;
// "notices" may be shorter than "versions").
struct FirmwareListAnswer {
  std::vector<model::FirmwareSeries> Records;
};

// One firmware image: its bytes and the checksum that goes with them.
struct FirmwareImage {
  std::string Data;
  std::string CheckSum;
};

class FirmwareClient {
 public:
  virtual ~FirmwareClient() = default;
  // The versions of the series for devices of `kind`. Errors: kUnknown (64)
  // for a transport failure, an undecodable or empty answer, and with the
  // answer's message for a non-zero "code"; the TLS configuration errors.
  virtual Result<FirmwareListAnswer> List(
      const Context& ctx, DeviceType kind,
      const std::vector<std::string>& series) = 0;
  // The image of (kind, series, version). Errors: kUnknown (64) wrapping a
  // transport failure; kInvalidParameter (53) "获取固件失败" for a refusal
  // (a "Content-Type" of exactly "application/json") and "固件不存在" for an
  // empty body; the TLS configuration errors.
  virtual Result<FirmwareImage> Image(const Context& ctx, DeviceType kind,
                                      const std::string& series,
                                      const std::string& version) = 0;
};

// Where the firmware service is and the TLS files of its client. Read anew
// for every request, so a changed configuration needs no restart.
struct FirmwareServiceConfig {
  std::string list_url;   // base of the version lists
  std::string image_url;  // base of the images
  std::string ca_file;    // the only trusted root
  std::string cert_file;  // the client certificate
  std::string key_file;   // its key: readable by its owner only
};
using FirmwareConfigSource =
    std::function<FirmwareServiceConfig(const Context&)>;

// Reads the start options "firmware.listUrl", "firmware.url",
// "firmware.tls.ca", "firmware.tls.cert" and "firmware.tls.key".
FirmwareConfigSource OptionsFirmwareConfig();

// The checks made before any connection, in this order for the root, the
// certificate and the key: kMissingConfiguration (57) "<option> is not set"
// for an empty file name, kInvalidConfiguration (56) "<option> cannot be
// read" for a file that cannot be opened, kSecurityReason (62) for a key
// file that its group or others may read.
Status CheckFirmwareTls(const FirmwareServiceConfig& config);

// Logs one WARN when the firmware service cannot be used for want of its TLS
// files; the rest of the console runs on (uploaded images still work).
void WarnIfFirmwareServiceDisabled(const Context& ctx,
                                   const FirmwareConfigSource& config);

struct FirmwareClientLimits {
  std::chrono::milliseconds connect_timeout{10'000};  // TCP and TLS set-up
  std::chrono::milliseconds list_timeout{30'000};     // a whole version list
  std::chrono::milliseconds image_timeout{120'000};   // a whole image
  std::chrono::seconds stall_timeout{30};  // under 1 byte/s for this long
  size_t max_list_bytes = size_t{1} << 20;
  size_t max_image_bytes = size_t{100} << 20;
};

// The firmware service over HTTPS with mutual TLS: a connection of its own
// for every request, verified against the configured root only (chain and
// host name), presenting the configured client certificate. Only https
// URLs are used; a host under ".invalid" (the default placeholder) fails
// with kUnknown (64) before any name lookup. Series and versions are
// percent-encoded. No redirect is followed, no proxy used. A larger answer
// than the limits allow, a time-out or a TLS failure is a transport failure
// (kUnknown, 64). Thread-safe; requests run on one worker thread of its own.
std::shared_ptr<FirmwareClient> NewHttpsFirmwareClient(
    FirmwareConfigSource config = OptionsFirmwareConfig(),
    FirmwareClientLimits limits = {});

// The text with every byte other than letters, digits and "-._~" written
// as %XX (upper-case hex), as curl_easy_escape does; "." and ".." are
// written as %2E and %2E%2E, so that a path segment never climbs.
std::string PercentEncode(std::string_view text, bool path_segment);

}  // namespace vek::iot::device
