#include "internal/iot/logic/device/device_service.h"

namespace vek::iot::device {

DeviceDeps NewDeviceDeps(cache::Cache cache, const Clock& clock,
                         std::shared_ptr<rdbms::Rdbms> rdbms, TaskRunner run) {
  return DeviceDeps{
      .cache = cache,
      .clock = clock,
      .rdbms = rdbms,
      .status =
          std::make_shared<StatusReports>(cache, clock, rdbms, std::move(run)),
      .gateways = std::make_shared<GatewayChoice>(cache, clock),
      .links = std::make_shared<DeviceLinks>(rdbms),
      .log = std::make_shared<DeviceLog>(rdbms, clock),
      .seed = std::random_device{}(),
  };
}

sDevice::sDevice(DeviceDeps deps)
    : cache_(std::move(deps.cache)),
      clock_(deps.clock),
      rdbms_(std::move(deps.rdbms)),
      status_(std::move(deps.status)),
      gateways_(std::move(deps.gateways)),
      links_(std::move(deps.links)),
      log_(std::move(deps.log)),
      firmware_(std::move(deps.firmware)),
      rand_(deps.seed) {}

// ---- forwarded to the state components ----

#define VEK_FORWARD(Op, In, Out, component)                                 \
  Result<model::Out> sDevice::Op(const Context& ctx, const model::In& in) { \
    return component->Op(ctx, in);                                          \
  }
VEK_FORWARD(UpdateStatus, UpdateStatusInput, Void, status_)
VEK_FORWARD(LoadCacheSomeStatus, LoadCacheSomeStatusInput,
            LoadCacheSomeStatusOutput, status_)
VEK_FORWARD(LoadSomeStatus, LoadSomeStatusInput, LoadSomeStatusOutput, status_)
VEK_FORWARD(SearchSomeStatus, SearchSomeStatusInput, SearchSomeStatusOutput,
            status_)
VEK_FORWARD(QueryProduct, QueryProductInput, QueryProductOutput, status_)
VEK_FORWARD(UpdateGatewayStatus, UpdateGatewayStatusInput, Void, gateways_)
VEK_FORWARD(LoadGatewayStatus, LoadGatewayStatusInput, LoadGatewayStatusOutput,
            gateways_)
VEK_FORWARD(QueryLinks, QueryLinksInput, QueryLinksOutput, links_)
VEK_FORWARD(UpsetLinks, UpsetLinksInput, Void, links_)
VEK_FORWARD(UpdateLinksForDevice, UpdateLinksForDeviceInput, Void, links_)
VEK_FORWARD(DeleteAndAddLinks, DeleteAndAddLinksInput, Void, links_)
VEK_FORWARD(DeleteLinks, DeleteLinksInput, Void, links_)
VEK_FORWARD(AddLog, AddDeviceLogInput, Void, log_)
VEK_FORWARD(SearchLog, SearchDeviceLogInput, SearchDeviceLogOutput, log_)
VEK_FORWARD(DeleteExpiredLog, DeleteExpiredLogInput, Void, log_)
#undef VEK_FORWARD

#define VEK_FORWARD_FIRMWARE(Op, In, Out)                                   \
  Result<model::Out> sDevice::Op(const Context& ctx, const model::In& in) { \
    if (!firmware_) return DeviceBase::Op(ctx, in);                         \
    return firmware_->Op(ctx, in);                                          \
  }
VEK_FORWARD_FIRMWARE(AddFirmware, AddDeviceFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(QueryFirmware, QueryFirmwareInput,
                     QueryDeviceFirmwareOutput)
VEK_FORWARD_FIRMWARE(UpdateFirmware, UpdateDeviceFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(UpdateExpectFirmware, UpdateExpectFirmwareInput, Void)
VEK_FORWARD_FIRMWARE(QueryExpectFirmware, QueryExpectFirmwareInput,
                     QueryExpectFirmwareOutput)
VEK_FORWARD_FIRMWARE(LoadExpectFirmware, LoadExpectFirmwareInput,
                     LoadExpectFirmwareOutput)
#undef VEK_FORWARD_FIRMWARE

}  // namespace vek::iot::device
