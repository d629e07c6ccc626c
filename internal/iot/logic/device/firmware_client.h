// The firmware service: version lists and images fetched over HTTPS with
// mutual TLS. FirmwareClient is what the firmware store and the upgrade runs
// call, so that their tests can put a fake behind it.
#pragma once

#include <string>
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

}  // namespace vek::iot::device
