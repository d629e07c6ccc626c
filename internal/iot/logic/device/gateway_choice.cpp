#include "internal/iot/logic/device/gateway_choice.h"

namespace vek::iot::device {

Status GatewayChoice::UpdateGatewayStatus(
    const Context&, const model::UpdateGatewayStatusInput&) {
  return Error(Code::kNotImplemented);
}
Result<model::LoadGatewayStatusOutput> GatewayChoice::LoadGatewayStatus(
    const Context&, const model::LoadGatewayStatusInput&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::iot::device
