// The two dispatchers the protocol start-up installs into the sender: they
// hand every message of an outbound packet to the encoder its name chooses.
//
// Single device (SendToEncoders), each message alone, in order:
//   "ReadStatus"                                   status request
//   "Find", "Restart", "ReadNetParam", "WriteNetParam", "ReadDeviceInfo",
//   "ReadGatewayAddress", "WriteGatewayAddress", "UpgradeAnchorFirmware",
//   "UpgradeTagFirmware"                           command request encoder
//   "WriteTagParam", "WriteDebugParam", "WriteTagFirmware",
//   "WriteGatewayParam", "WriteAnchorFirmware", "WriteGatewayAllParam",
//   "WriteGatewayGroupTagParam"                    parameter message encoder
//   any other name                                 tag downlink ([uid])
// The encoders get the receiving device's kind and uid (the gateway of an
// indirect target); the packet's "ttl", "sid", "cnt" and "uid" are not passed
// on. Names no encoder knows are dropped without error.
//
// Multicast (MulticastToEncoders): "UpgradeFirmware" goes to the command
// request encoder with the group type as kind and the group id as uid (which
// publishes nothing for it); every other name to the tag downlink with the
// uids of all devices.
//
// Both return the result of the last encoder called (success for no
// message). Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/enum/device_type.h"
#include "internal/iot/model/device.h"

namespace vek::iot::kx {

Status SendToEncoders(const Context& ctx, NodeType node_type, DeviceType kind,
                      const std::string& protocol, const std::string& uid,
                      const Json& packet);

Status MulticastToEncoders(const Context& ctx,
                           const std::vector<model::Device>& devices,
                           DeviceType group_type, const std::string& group_id,
                           const Json& packet);

// Installs both into the sender.
void InstallDispatchers();

}  // namespace vek::iot::kx
