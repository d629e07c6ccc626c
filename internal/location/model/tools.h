// Records of the location tools of ILocation: location debugging and
// position recording. JSON names beside each field are those of the REST
// routes. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek::location {

// The tags and anchors whose positioning is reported in full.
struct DebugLocationInput {
  std::vector<std::string> AnchorUids;  // "anchorUids"
  std::vector<std::string> TagUids;     // "tagUids"; empty: debugging off
  int64_t AreaId = 0;                   // "areaId"
  int64_t MapId = 0;                    // "mapId"
  bool OnlyMap = false;                 // "onlyMap"
};
struct DebugLocationStatusInput {};
struct DebugLocationStatusOutput {
  std::vector<std::string> AnchorUids;  // "anchorUids", in list order
  std::vector<std::string> TagUids;     // "tagUids", in no fixed order
  int64_t AreaId = 0;                   // "areaId"
  int64_t MapId = 0;                    // "mapId"; 0: not limited to a map
};

// Debugging with a given height on several maps (not supported).
struct DebugMultiMapInput {
  std::string TagUid;       // "tagUid"
  bool Enable = false;      // "enable"
  uint32_t BuildingId = 0;  // "buildingId"
  uint32_t MapId = 0;       // "mapId"
  double Z = 0;             // "z"
  double ZStd = 0;          // "zStd"
  int64_t Timeout = 0;      // "timeout"
  bool Follow = false;      // "follow"
};
struct DebugMultiMapStatusOutput {};

// The location areas of a device, and their update frequency (not built).
struct LoadLocationAreaInput {
  std::string Uid;  // "uid"
};
struct LoadLocationAreaOutput {};
struct UpdateLocationAreaFrequencyInput {
  std::vector<std::string> Uids;  // "uids"
  int64_t AreaId = 0;             // "areaId"
  int64_t Frequency = 0;          // "frequency"
};

// A position recording of the listed devices for `Duration` seconds.
struct StartDeviceRecordInput {
  int32_t Duration = 0;                 // "duration"; below 5: 5
  std::vector<std::string> DeviceUids;  // "deviceUids"
};
struct LoadDeviceRecordStatusOutput {
  bool Recording = false;               // "recording"
  int64_t StartTime = 0;                // "startTime", Unix seconds
  int64_t Duration = 0;                 // "duration", seconds so far
  int64_t TotalDuration = 0;            // "totalDuration"
  std::vector<std::string> DeviceUids;  // "deviceUids"
};
// The newest recording file.
struct DownloadDeviceRecordOutput {
  std::string Path;  // "path", the full path
  std::string Name;  // "name", the file name
};

}  // namespace vek::location
