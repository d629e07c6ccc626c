// Records of the anchor self-calibration: the request of a run with its
// options, the progress a client polls, and the pair statistics handed to
// the position solver. JSON names beside each field are those of the REST
// routes. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek::location {

// A hint that fixes the frame of the solved coordinates: x and y both set =
// the origin anchor at (x, y); only y = the axis anchor; only x = the side
// anchor. Lone values and z are not read. JSON: "Uid", "x", "y", "z".
struct CoordinateOption {
  std::string Uid;
  std::optional<double> X;
  std::optional<double> Y;
  std::optional<double> Z;
};

// A distance between two anchors measured by the user; it replaces the
// measurement of that pair.
struct DisOption {
  std::string OneUid;  // "oneUid"
  std::string TwoUid;  // "twoUid"
  float Dis = 0;       // "dis", metres
};

struct DeployOptimize {
  std::vector<DisOption> DisOptions;          // "disOptions"
  std::vector<CoordinateOption> CoorsOption;  // "coorsOption"
};

// The request of one run.
struct AutoDeployDeviceInput {
  uint32_t BuildingId = 0;              // "buildingId"
  uint32_t MapId = 0;                   // "mapId"
  std::string SidGroup;                 // no JSON key: names the lock
  std::vector<std::string> DeviceUids;  // "deviceUids"; empty: every online
                                        // anchor
  DeployOptimize Optimize;              // "optimize"
  double Z = 0;                         // "z", the height of every anchor
};

enum class AutoDeployStage : int {
  kInvalid = 0,       // no run recorded
  kLinkSync = 1,      // linking the anchors and writing the map
  kMeasuring = 2,     // collecting inter-anchor ranges
  kComputing = 3,     // averaging and solving
  kPositionSync = 4,  // storing the coordinates and writing the map
};

struct AutoDeployDeviceProgressInput {
  uint32_t MapId = 0;    // "mapId"; not used
  std::string SidGroup;  // no JSON key
};
struct AutoDeployDeviceProgressOutput {
  AutoDeployStage Stage = AutoDeployStage::kInvalid;  // "stage"
  std::string FailMsg;                                // "failMsg"
  bool Doing = false;                                 // "doing"
};

// The distance between two anchors in metres and its standard deviation.
struct PairStat {
  double Dis = 0;
  double Std = 0;
};
// By (lower uid, higher uid), uids compared byte by byte.
using PairStats = std::map<std::pair<std::string, std::string>, PairStat>;

}  // namespace vek::location
