#include "internal/iot/logic/device/device_links.h"

namespace vek::iot::device {

Result<model::QueryLinksOutput> DeviceLinks::QueryLinks(
    const Context&, const model::QueryLinksInput&) {
  return Error(Code::kNotImplemented);
}
Status DeviceLinks::UpsetLinks(const Context&, const model::UpsetLinksInput&) {
  return Error(Code::kNotImplemented);
}
Status DeviceLinks::UpdateLinksForDevice(
    const Context&, const model::UpdateLinksForDeviceInput&) {
  return Error(Code::kNotImplemented);
}
Status DeviceLinks::DeleteAndAddLinks(const Context&,
                                      const model::DeleteAndAddLinksInput&) {
  return Error(Code::kNotImplemented);
}
Status DeviceLinks::DeleteLinks(const Context&,
                                const model::DeleteLinksInput&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::iot::device
