// Keys of the settings that the device protocol registers at start and the
// device operations read.
#pragma once

namespace vek::iot::consts {

// The tag's default "TagParam".
inline constexpr char kTagDefaultParamKey[] = "open.tag.default.param";
// The tag's default desired "TagDeviceParam": M4 products, and every other
// product.
inline constexpr char kTagDefaultDeviceParamKey[] =
    "open.tag.default.device.param";
inline constexpr char kM6ZTagDefaultDeviceParamKey[] =
    "open.M6Z.tag.default.device.param";
// Which tags the engine passes on.
inline constexpr char kFilterDevicesKey[] = "open.filter.devices";
// The server-address broadcast.
inline constexpr char kBroadcastServerAddressKey[] =
    "open.broadcastServerAddressCfg";
// The device metadata document of the web interface.
inline constexpr char kDeviceMetaKey[] = "h5.device.meta";

}  // namespace vek::iot::consts
