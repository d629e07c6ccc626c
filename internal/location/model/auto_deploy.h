// Records of the anchor self-calibration: the options of a run and the pair
// statistics handed to the position solver. Plain values,
// thread-compatible.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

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

// The distance between two anchors in metres and its standard deviation.
struct PairStat {
  double Dis = 0;
  double Std = 0;
};
// By (lower uid, higher uid), uids compared byte by byte.
using PairStats = std::map<std::pair<std::string, std::string>, PairStat>;

}  // namespace vek::location
