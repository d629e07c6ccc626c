// The shared records of the location routes (tag "Location"): what several
// requests bind and several responses answer. JSON keys beside each field;
// "(omit)" members are left out when zero, false or empty.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::api::location::v1 {

using Json = nlohmann::json;

inline constexpr char kTag[] = "Location";

// A device's placement; "WGS84" = longitude, latitude (and height).
struct DeviceCoordinate {
  std::vector<double> coords;  // "coords"
  std::string csr;             // "csr" (omit)
  Json ToJson() const;
};

struct Link {
  std::string one_uid;  // "oneUid"
  std::string two_uid;  // "twoUid"
};
struct DeviceLinkParam {
  Json param;       // "param" {"asLocation"} (omit)
  Json properties;  // "properties" (omit)
};
struct DeviceLink : Link, DeviceLinkParam {};

struct DeviceLinkWithName : DeviceLink {
  std::string one_name, two_name;                 // "oneName", "twoName"
  int64_t rate = 0, rev_rate = 0;                 // "rate", "revRate"
  double measure_dis = 0, real_dis = 0;           // "measureDis", "realDis"
  double err_dis = 0;                             // "errDis"
  double clock_offset = 0, rev_clock_offset = 0;  // "clockOffset", ...
  Json ToJson() const;
};

struct MapDevice {
  std::string uid;               // "uid"
  std::string name;              // "name"
  int type = 0;                  // "type"
  bool online = false;           // "online"
  int64_t sid = 0;               // "sid" (omit)
  std::optional<int64_t> power;  // "power" (omit when unknown)
  std::string product;           // "product" (omit)
  bool need_restart = false;     // "needRestart" (omit)
  uint32_t map_id = 0;           // "mapId" (omit)
  Json ToJson() const;
};

struct MapDeviceDetail : MapDevice {
  std::optional<DeviceCoordinate> coordinate;  // "coordinate" (omit)
  Json properties;                             // "properties" (omit)
  bool disable = false;                        // "disable" (omit)
  bool un_synced = false;                      // "unSynced" (omit)
  Json ToJson() const;
};

struct GroupTags {
  std::vector<std::string> tags;  // "tags"
};
struct LoadGroupTags : GroupTags {
  std::vector<std::string> names;  // "names" (omit)
  Json ToJson() const;
};

struct SearchBackup {
  int64_t id = 0;    // "id"
  std::string name;  // "name"
  int64_t time = 0;  // "time"
  Json ToJson() const;
};

struct MapFeatureParam {
  std::string type;  // "type"
  Json properties;   // "properties"
  Json ToJson() const;
};
struct MapFeature : MapFeatureParam {
  uint32_t id = 0;  // "id"
  Json ToJson() const;
};

// The self-calibration options: distances measured by the user and
// coordinate hints ("Uid", "x", "y", "z"; a missing number is unset).
struct DisOption {
  std::string one_uid, two_uid;  // "oneUid", "twoUid"
  float dis = 0;                 // "dis"
};
struct CoorsOption {
  std::string uid;  // "Uid"
  std::optional<double> x, y, z;
};
struct Optimize {
  std::vector<DisOption> dis_options;     // "disOptions"
  std::vector<CoorsOption> coors_option;  // "coorsOption"
};

// Readers of the shared records from a bound member. Type mismatches are
// kValidationFailed (51) naming the member.
Result<std::vector<Link>> ReadLinks(const Json& v);
Result<std::vector<DeviceLink>> ReadDeviceLinks(const Json& v);
Result<std::map<std::string, DeviceLinkParam>> ReadLinkParams(const Json& v);
Result<std::vector<GroupTags>> ReadGroups(const Json& v);
Result<Optimize> ReadOptimize(const Json& v);
Result<std::map<std::string, DeviceCoordinate>> ReadCoordinates(const Json& v);

}  // namespace vek::api::location::v1
