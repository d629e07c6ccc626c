// Records of the devices placed on maps: coordinates, the devices of a map
// with their state, the anchor links with their range diagnostics, and the
// inputs and outputs of the placement operations of ILocation. The records
// that carry the device service's own records (links, devices) are in
// internal/service/location_device.h.
//
// JSON: keys as named beside each field; "(omit)" members are left out when
// empty. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"
#include "common/enum/device_type.h"

namespace vek::location {

// The coordinate system of [longitude, latitude, z]; an empty one means
// local metres of the device's map.
inline constexpr char kCsrWgs84[] = "WGS84";
// The device parameter document that holds a coordinate ("pos", "csr").
inline constexpr char kAnchorParam[] = "AnchorParam";

struct DeviceCoordinate {
  std::vector<double> Coords;  // "coords": [x, y, z]
  std::string Csr;             // "csr" (omit)
  bool operator==(const DeviceCoordinate&) const = default;
};
void to_json(Json& j, const DeviceCoordinate& v);
// Non-numeric elements of "coords" read as 0.
void from_json(const Json& j, DeviceCoordinate& v);

// One device of a map in the query result.
struct MapDevice {
  std::string Uid;                             // "uid"
  std::string Name;                            // "name"
  DeviceType Type = DeviceType::kNone;         // "type"
  bool Online = false;                         // "online"
  int64_t Sid = 0;                             // "sid"
  std::optional<int64_t> Power;                // "power", null when unknown
  std::string Product;                         // "product"
  bool Disable = false;                        // "disable"
  bool UnSynced = false;                       // "unSynced"
  bool NeedRestart = false;                    // "needRestart"
  std::optional<DeviceCoordinate> Coordinate;  // "coordinate" (omit)
  Json Properties;  // "properties": the placement row's properties
  bool operator==(const MapDevice&) const = default;
};
void to_json(Json& j, const MapDevice& v);

// One anchor link of a map with the range diagnostics of both directions.
// The figures are 0 unless both ends stand on the queried map.
struct DeviceLinkWithName {
  std::string OneUid;         // "oneUid"
  std::string TwoUid;         // "twoUid"
  Json Param;                 // "param" (omit)
  Json Properties;            // "properties" (omit)
  std::string OneName;        // "oneName"
  std::string TwoName;        // "twoName"
  int64_t Rate = 0;           // "rate": percent of two's frames one hears
  int64_t RevRate = 0;        // "revRate"
  double ClockOffset = 0;     // "clockOffset": ppm, seen by one from two
  double RevClockOffset = 0;  // "revClockOffset"
  double MeasureDis = 0;      // "measureDis": metres
  double RealDis = 0;         // "realDis": between the coordinates
  double ErrDis = 0;          // "errDis": measured minus real
  bool operator==(const DeviceLinkWithName&) const = default;
};
void to_json(Json& j, const DeviceLinkWithName& v);

struct QueryMapDeviceInput {
  uint32_t MapId = 0;
  std::vector<std::string> DeviceUids;  // empty: every device of the map
};
struct QueryMapDeviceOutput {
  std::vector<MapDevice> Devices;         // "devices"
  std::vector<DeviceLinkWithName> Links;  // "links"
};
void to_json(Json& j, const QueryMapDeviceOutput& v);

// Zero ids filter nothing; the page fields and the online filter go to the
// device search (page size 0: every match).
struct SearchMapDeviceInput : db::PageInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  DeviceType Kind = DeviceType::kNone;  // 0: any
  std::string Query;
  int64_t Number = 0;          // 0: any
  std::optional<bool> Online;  // absent: any
};

struct UpdateMapDeviceInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::string DeviceUid;
  Json Properties;
};
struct UpdateMapDeviceOutput {};

struct UpsetMapdevice {
  std::string DeviceUid;
  Json Properties;  // written as empty text when empty
};
struct BatchUpsetMapDeviceInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::vector<UpsetMapdevice> Records;
};
struct BatchUpsetMapDeviceOutput {};

struct UpdateMapDeviceCoordinateInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::map<std::string, DeviceCoordinate> Devices;  // uid → coordinate
  bool NewAddClearLinks = false;  // devices new on the map lose their links
  bool NotExistRegister = false;  // unknown uids are registered as anchors
  bool NotCheckExist = false;     // neither checked nor placed
};
struct UpdateMapDeviceCoordinateOutput {};

struct QueryMapDeviceCoordinateInput {
  std::vector<std::string> DevicesUids;
};
struct QueryMapDeviceCoordinateOutput {
  std::map<std::string, DeviceCoordinate> Records;  // "records"
};
void to_json(Json& j, const QueryMapDeviceCoordinateOutput& v);

struct RemoveMapDeviceInput {
  uint32_t MapId = 0;
  std::vector<std::string> DeviceUids;  // empty: every device of the map
  bool NoResetShadow = false;           // accepted, no effect
};
struct RemoveMapDeviceOutput {};

struct UpsetMapDeviceLinksOutput {};
struct DeleteMapDeviceLinksOutput {};
struct UpdateLinksForMapDeviceOutput {};

}  // namespace vek::location
