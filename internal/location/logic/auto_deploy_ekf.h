// The anchor position solver of the self-calibration: an extended Kalman
// filter over the plane coordinates of N anchors (2 <= N <= 9), updated with
// every pair distance at once until it settles, and repeated from random
// starts until the solved distances match the measured ones within 0.3 m on
// average or ten attempts are spent.
//
// The frame: an origin anchor that never moves, an axis anchor on the
// horizontal line through the origin at +x, and a side anchor that ends on
// the +y side. Every anchor gets the caller's height.
//
// Pure: no store, no registry. An AutoDeployEKF is a plain value used by one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/error.h"
#include "common/utils/matrix/dense.h"
#include "internal/location/model/auto_deploy.h"

namespace vek::location {

// One range measurement between anchors I (the lower uid) and J.
struct TOA {
  std::string I;
  std::string J;
  PairStat Z;
};

using AnchorPositions = std::map<std::string, std::array<double, 3>>;

class AutoDeployEKF {
 public:
  // `uids` in the order received: anchor k has its x at state row 2k and its
  // y at row 2k + 1. `rng` draws the random starts and must outlive the
  // solver.
  AutoDeployEKF(std::vector<std::string> uids, std::mt19937_64& rng);

  // Restarts the filter: state and covariances reset, the frame chosen
  // (from the options when at least two usable ones name an origin and a
  // distinct axis anchor of the list, else automatically from the sorted
  // uids and the origin's nearest pairs), fresh random starts.
  void Init(const PairStats& stats,
            const std::vector<CoordinateOption>& options);
  // One update with all measurements. A singular innovation covariance
  // fails with kOperationFailed and leaves the filter as it was.
  Status Update(const std::vector<TOA>& measurements);
  // uid -> [x, y, z], mirrored about the origin's horizontal line when the
  // side anchor would lie below it.
  AnchorPositions Positions(double z) const;

  // The normalised innovation squared of the last update.
  double D2() const { return d2_; }
  const std::string& OriginUid() const { return origin_uid_; }
  const std::string& SideUid() const { return side_uid_; }

 private:
  std::vector<std::string> uids_;
  std::unordered_map<std::string, int> uid_index_;
  std::mt19937_64& rng_;
  int state_size_ = 0;
  utils::Dense x_;
  utils::Dense p_;
  utils::Dense q_;
  utils::Dense v_;
  double d2_ = 0;
  std::string origin_uid_;
  std::string side_uid_;
};

struct SolvedPositions {
  AnchorPositions positions;
  double residual = 0;  // mean |measured - solved| distance of the pairs
  int attempts = 0;
};

// The driver: one measurement per pair statistic, attempts of at most 101
// updates until the residual is at most 0.3 m or ten attempts are spent;
// the positions of the attempt with the smallest residual (the last one on
// ties). Pairs naming an anchor outside `uids` are not used. A failed update
// ends the solve with its error.
Result<SolvedPositions> calAndCheckAnchorPos(
    const std::vector<std::string>& uids, const PairStats& stats,
    const std::vector<CoordinateOption>& options, double z,
    std::mt19937_64& rng);

}  // namespace vek::location
