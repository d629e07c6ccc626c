// Device kinds, link kinds and the device model shared by every device-facing
// module. Pure values; every function is thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/core/context.h"

namespace vek {

// 1 gateway, 2 beacon, 3 beacon tag, 4 anchor, 5 tag, 6 software gateway,
// 7 location engine; 0 is no kind. Other numbers may arrive from storage and
// are kept as they are.
enum class DeviceType : int {
  kNone = 0,
  kGateway = 1,
  kBeacon = 2,
  kBeaconTag = 3,
  kAnchor = 4,
  kTag = 5,
  kSoftGateway = 6,
  kLocationEngine = 7,
};

// 1 direct (not relayed), 2 indirect (relayed); 0 is no link kind.
enum class NodeType : int { kNone = 0, kDirect = 1, kIndirect = 2 };

// The fixed Chinese label of a kind; "无效" for any value outside the table.
std::string ToString(DeviceType t);
std::string ToString(NodeType t);

// The label of a kind translated into the language of `ctx` (key
// "device_type_N" / "node_type_N"). An empty translation falls back to the
// fixed label.
std::string GetI18nKey(DeviceType t, const Context& ctx);
std::string GetI18nKey(NodeType t, const Context& ctx);

// The model of a device: JSON {"type", "protocol"}, each left out when 0 or
// empty.
struct DeviceModel {
  DeviceType Type = DeviceType::kNone;
  std::string Protocol;
  bool operator==(const DeviceModel&) const = default;
};

void to_json(nlohmann::json& j, const DeviceModel& m);
// Missing members keep their zero values; a member of the wrong type is read
// as its zero value too, so a stored record never fails to load.
void from_json(const nlohmann::json& j, DeviceModel& m);

}  // namespace vek
