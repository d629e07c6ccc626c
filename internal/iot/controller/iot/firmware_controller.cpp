// The firmware list, the upgrade start and its progress.
#include <utility>

#include "common/core/log.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"

namespace vek::iot::controller {
namespace {

// The anchor series whose upgrades run on their own towards the expected
// version.
constexpr char kAutoSeries[] = "TDOA";

}  // namespace

// A zero device type is refused before the service is asked. The records that come back keep their
// order in the response.
Result<v1::QueryDeviceFirmwareRes> ControllerV1::QueryDeviceFirmware(
    const Context& ctx, const v1::QueryDeviceFirmwareReq& req) const {
  if (req.device_type == 0) return InvalidParameter();
  ASSIGN_OR_RETURN(
      model::QueryDeviceFirmwareOutput out,
      service::Device().QueryFirmware(ctx, {Kind(req.device_type)}));
  v1::QueryDeviceFirmwareRes res;
  // The reference is non-const so that strings and lists move out of `out`, which is not read
  // again.
  for (model::FirmwareSeries& s : out.Records) {
    res.records.push_back({std::move(s.Series), std::move(s.Versions),
                           std::move(s.Notices), s.Auto});
  }
  return res;
}

// Takes one of two ways. Anchors of kAutoSeries only get a new expected version and a check, so
// node_type, count and interval_ms have no effect for them. Everything else becomes one explicit
// upgrade with Auto false.
Result<v1::EmptyRes> ControllerV1::UpgradeDeviceFirmware(
    const Context& ctx, const v1::UpgradeDeviceFirmwareReq& req) const {
  if (req.device_type == 0 || req.series.empty() || req.version.empty()) {
    return InvalidParameter();
  }
  const DeviceType kind = Kind(req.device_type);
  if (kind == DeviceType::kAnchor && req.series == kAutoSeries) {
    // Stored before the check below so that the check runs with the new version in place; if
    // storing fails, the error is returned and no check is started.
    RETURN_IF_ERROR(service::Device().UpdateExpectFirmware(
        ctx, {kind, req.series, req.version}));
    // The automatic run reports on its own; its failure to start is only
    // logged here.
    if (Status st = service::Device().CheckFirmware(ctx, {kind}); !st) {
      VLOG_WARN("firmware check after a new expected version: {}", st.error());
    }
    // Success even when the check failed, because the expected version is already stored.
    return v1::EmptyRes{};
  }
  model::UpgradeDeviceFirmwareInput in;
  in.NodeType = static_cast<NodeType>(req.node_type);
  in.DeviceType = kind;
  in.Series = req.series;
  in.Version = req.version;
  in.Count = req.count;
  in.IntervalMs = req.interval_ms;
  in.Auto = false;
  RETURN_IF_ERROR(service::Device().UpgradeFirmware(ctx, in));
  return v1::EmptyRes{};
}

Result<v1::LoadFirmwareUpgradeProgressRes>
ControllerV1::LoadFirmwareUpgradeProgress(
    const Context& ctx, const v1::LoadFirmwareUpgradeProgressReq& req) const {
  ASSIGN_OR_RETURN(
      model::LoadDeviceFirmwareProgressOutput out,
      service::Device().LoadProgress(ctx, {Kind(req.device_type), req.series}));
  // Filled by position, so the order here must follow the fields of the response type.
  return v1::LoadFirmwareUpgradeProgressRes{
      out.Upgrading,   std::move(out.Series), std::move(out.Version),
      out.Progress,    out.WriteProgress,     out.TotalCount,
      out.SucceedCount};
}

}  // namespace vek::iot::controller
