#include "internal/iot/logic/device/device_log.h"

namespace vek::iot::device {

Status DeviceLog::AddLog(const Context&, const model::AddDeviceLogInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::SearchDeviceLogOutput> DeviceLog::SearchLog(
    const Context&, const model::SearchDeviceLogInput&) {
  return Error(Code::kNotImplemented);
}
Status DeviceLog::DeleteExpiredLog(const Context&,
                                   const model::DeleteExpiredLogInput&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::iot::device
