// Parameter names, and stored parameter and shadow texts as the service's
// documents.
#pragma once

#include <string>
#include <vector>

#include "common/core/var.h"
#include "internal/iot/model/ddl/tables.h"
#include "internal/iot/model/device.h"

namespace vek::iot::device {

// Parameter names with defaults or a message of their own.
inline constexpr char kAnchorParam[] = "AnchorParam";
inline constexpr char kTagParam[] = "TagParam";
inline constexpr char kTagUwbParam[] = "TagUwbParam";
inline constexpr char kGatewayParam[] = "GatewayParam";
inline constexpr char kGatewayUwbParam[] = "GatewayUwbParam";
inline constexpr char kGatewayGroupTagParam[] = "GatewayGroupTagParam";

// A stored text as a document: "" and undecodable text give null.
Json DecodeStored(const std::string& text);

std::vector<model::DeviceParam> ToParams(
    const std::vector<ddl::DeviceParam>& rows);

}  // namespace vek::iot::device
