/*
 * Solves the anchors' plane coordinates from pair distances with an extended Kalman filter whose
 * state holds an x and a y row per anchor. The driver selects the usable pairs once, then for each
 * attempt calls Init, repeats Update until the normalised innovation settles, and scores what
 * Positions returns. Init has to come before Update, because the constructor leaves only 1x1
 * placeholder matrices. The frame is held by zero variances rather than by leaving rows out of the
 * state. All attempts draw from one generator, so each starts from other random points.
 */
#include "internal/location/logic/auto_deploy_ekf.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/log.h"

namespace vek::location {

namespace {

using utils::Dense;
using utils::MatrixXdR;

constexpr double kGoodResidual = 0.3;
constexpr int kAttempts = 10;
// The limit is tested after an update with a strict comparison, so an attempt can make 101
// updates.
constexpr int kMaxUpdates = 100;

// The frame of one solve.
struct Frame {
  // Empty means that no usable frame was found.
  std::string origin;
  double ox = 0;
  double oy = 0;
  std::string axis;
  // May be empty; it only decides whether the solved layout is mirrored.
  std::string side;
};

// Puts the lower uid first to match the keys of the statistics: ("b", "a") is looked up as ("a",
// "b").
std::pair<std::string, std::string> PairKey(const std::string& a,
                                            const std::string& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// The frame the options give: the last origin (x and y), axis (y only) and
// side (x only) option of anchors in `index`. Unusable (empty origin or
// axis) unless at least two such options name a distinct origin and axis.
Frame OptionFrame(const std::unordered_map<std::string, int>& index,
                  const std::vector<CoordinateOption>& options) {
  Frame f;
  int usable = 0;
  for (const auto& o : options) {
    // Options of unknown anchors must not count towards the two that are required.
    if (!index.count(o.Uid)) continue;
    ++usable;
    // Both coordinates make an origin. With one coordinate only its presence matters here: the
    // value of an axis option's y or a side option's x is not read.
    if (o.X && o.Y) {
      f.origin = o.Uid;
      f.ox = *o.X;
      f.oy = *o.Y;
    } else if (o.Y) {
      f.axis = o.Uid;
    } else if (o.X) {
      f.side = o.Uid;
    }
  }
  // One anchor cannot hold both roles: options d (10, 20) and d (y only) count as two, yet name
  // the same origin and axis.
  if (usable < 2 || f.origin.empty() || f.axis.empty() || f.origin == f.axis) {
    return Frame{};
  }
  // The origin and the axis anchor share one y, so neither can tell which way up the layout is;
  // without a side anchor nothing is mirrored.
  if (f.side == f.origin || f.side == f.axis) f.side.clear();
  return f;
}

// The frame without options: the lowest uid at (0, 0), its nearest pair the
// axis anchor and the next nearest the side anchor.
Frame AutoFrame(std::vector<std::string> uids, const PairStats& stats) {
  Frame f;
  // Sorts a copy, since the state order is the received one; the binary search below relies on it.
  // The list must not be empty.
  std::sort(uids.begin(), uids.end());
  f.origin = uids.front();
  // The origin's pairs with anchors of the list, nearest first.
  std::vector<std::pair<double, std::string>> near;
  auto known = [&](const std::string& u) {
    return std::binary_search(uids.begin(), uids.end(), u);
  };
  for (const auto& [key, st] : stats) {
    if (key.first == key.second) continue;
    if (key.first == f.origin && known(key.second)) {
      near.emplace_back(st.Dis, key.second);
    }
    if (key.second == f.origin && known(key.first)) {
      near.emplace_back(st.Dis, key.first);
    }
  }
  // Equal distances keep the order in which the statistics list them, so the choice of axis and
  // side is repeatable.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
  if (!near.empty()) f.axis = near[0].second;
  if (near.size() > 1) f.side = near[1].second;
  return f;
}

double Distance3(const std::array<double, 3>& a,
                 const std::array<double, 3>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// The size is taken from uids_, the member, because the parameter has been moved from by then.
AutoDeployEKF::AutoDeployEKF(std::vector<std::string> uids,
                             std::mt19937_64& rng)
    : uids_(std::move(uids)),
      rng_(rng),
      state_size_(2 * static_cast<int>(uids_.size())),
      x_(Dense::NewEye(1)),
      p_(Dense::NewEye(1)),
      q_(Dense::NewEye(1)),
      v_(Dense::NewEye(1)) {
  for (size_t k = 0; k < uids_.size(); ++k) {
    uid_index_.emplace(uids_[k], static_cast<int>(k));
  }
}

void AutoDeployEKF::Init(const PairStats& stats,
                         const std::vector<CoordinateOption>& options) {
  const int n = state_size_;
  MatrixXdR x = MatrixXdR::Zero(n, 1);
  // A free coordinate starts with variance 100, a standard deviation of 10 m, so the first
  // measurements can move it far. Each update then adds 0.25 from q.
  MatrixXdR p = MatrixXdR::Identity(n, n) * 100.0;
  MatrixXdR q = MatrixXdR::Identity(n, n) * 0.25;
  d2_ = 0;
  origin_uid_.clear();
  side_uid_.clear();
  if (uids_.empty()) return;

  Frame f = OptionFrame(uid_index_, options);
  if (f.origin.empty()) f = AutoFrame(uids_, stats);

  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < n / 2; ++k) {
    // Starts lie within 0.5 m of the origin. The scatter matters: with all y equal, every dy would
    // be 0 and no measurement could push an anchor off the line.
    x(2 * k, 0) = f.ox + unit(rng_) - 0.5;
    x(2 * k + 1, 0) = f.oy + unit(rng_) - 0.5;
  }
  const int o = 2 * uid_index_.at(f.origin);
  x(o, 0) = f.ox;
  x(o + 1, 0) = f.oy;
  // Zero variance and zero process noise give these rows a zero gain, so no update moves the
  // origin.
  for (int r : {o, o + 1}) p(r, r) = q(r, r) = 0;
  if (!f.axis.empty()) {
    PairStat st;
    if (auto it = stats.find(PairKey(f.origin, f.axis)); it != stats.end()) {
      st = it->second;
    }
    const int a = 2 * uid_index_.at(f.axis);
    x(a, 0) = f.ox + st.Dis;
    x(a + 1, 0) = f.oy;
    // The measured distance is already a good x: a Std of 0.15 gives variance 0.0225 instead of
    // 100.
    p(a, a) = st.Std * st.Std;
    q(a, a) = 0.0025;
    // Pins the axis anchor's y to the origin's, which stops the layout from rotating.
    p(a + 1, a + 1) = q(a + 1, a + 1) = 0;
  }
  x_ = Dense(std::move(x));
  p_ = Dense(std::move(p));
  q_ = Dense(std::move(q));
  origin_uid_ = f.origin;
  side_uid_ = f.side;
}

Status AutoDeployEKF::Update(const std::vector<TOA>& measurements) {
  const int m = static_cast<int>(measurements.size());
  const int n = state_size_;
  if (m == 0 || n == 0) return OkStatus();
  // The prediction step: anchors do not move, so only the covariance grows.
  const Dense pp = p_.Add(q_);
  MatrixXdR h = MatrixXdR::Zero(m, n);
  MatrixXdR r = MatrixXdR::Zero(m, m);
  MatrixXdR y = MatrixXdR::Zero(m, 1);
  for (int k = 0; k < m; ++k) {
    const TOA& t = measurements[k];
    auto ii = uid_index_.find(t.I);
    auto jj = uid_index_.find(t.J);
    if (ii == uid_index_.end() || jj == uid_index_.end()) {
      return Errorf(Code::kInvalidParameter,
                    "measurement {}-{} names an anchor without state", t.I,
                    t.J);
    }
    const int i = 2 * ii->second, j = 2 * jj->second;
    double dx = x_.At(i, 0) - x_.At(j, 0);
    double dy = x_.At(i + 1, 0) - x_.At(j + 1, 0);
    double rho = std::sqrt(dx * dx + dy * dy);
    if (rho < 1e-20) {
      // Two estimates on one point: any direction will do, and nothing is
      // divided by zero.
      dx = dy = 1e-10;
      rho = 1.414213562373095e-10;
    }
    // The derivative of rho is the unit vector from J to I, negated for J: dx = 3, dy = 4, rho = 5
    // gives 0.6 and 0.8.
    h(k, i) = dx / rho;
    h(k, i + 1) = dy / rho;
    h(k, j) = -dx / rho;
    h(k, j + 1) = -dy / rho;
    y(k, 0) = t.Z.Dis - rho;
    r(k, k) = t.Z.Std * t.Z.Std;
  }
  const Dense hd(std::move(h));
  const Dense rd(std::move(r));
  const Dense yd(std::move(y));
  const Dense ht = hd.T();
  const Dense s = hd.Mul(pp).Mul(ht).Add(rd);
  // Must come before any member is assigned, so that a failure leaves the filter unchanged.
  ASSIGN_OR_RETURN(Dense s_inv, s.Inverse());
  const Dense k = pp.Mul(ht).Mul(s_inv);
  d2_ = yd.T().Mul(s_inv).Mul(yd).At(0, 0);
  x_ = x_.Add(k.Mul(yd));
  const Dense ikh = Dense::NewEye(n).Sub(k.Mul(hd));
  // The Joseph form, which keeps the covariance symmetric and free of negative variances under
  // rounding better than the short form.
  p_ = ikh.Mul(pp).Mul(ikh.T()).Add(k.Mul(rd).Mul(k.T()));
  v_ = yd;
  return OkStatus();
}

AnchorPositions AutoDeployEKF::Positions(double z) const {
  AnchorPositions out;
  if (uids_.empty() || x_.Rows() != state_size_) return out;
  for (const auto& [uid, k] : uid_index_) {
    out[uid] = {x_.At(2 * k, 0), x_.At(2 * k + 1, 0), z};
  }
  if (side_uid_.empty()) return out;
  const double oy = out[origin_uid_][1];
  if (oy - out[side_uid_][1] > 0) {
    // Mirroring keeps every pair distance and leaves the origin and axis anchor in place: with oy
    // = 20, a side anchor at 17 goes to 23. Only the output changes, not the state.
    for (auto& [uid, pos] : out) pos[1] = 2 * oy - pos[1];
  }
  return out;
}

Result<SolvedPositions> calAndCheckAnchorPos(
    const std::vector<std::string>& uids, const PairStats& stats,
    const std::vector<CoordinateOption>& options, double z,
    std::mt19937_64& rng) {
  AutoDeployEKF ekf(uids, rng);
  if (!options.empty()) {
    std::unordered_map<std::string, int> index;
    // Only membership is tested with this index, so the rows are all 0.
    for (size_t k = 0; k < uids.size(); ++k) index.emplace(uids[k], 0);
    if (OptionFrame(index, options).origin.empty()) {
      VLOG_WARN(
          "cal anchor pos: the coordinate options name no origin and axis "
          "anchor of the run, the automatic frame is used");
    }
  }
  std::vector<TOA> measurements;
  for (const auto& [key, st] : stats) {
    const bool known =
        std::find(uids.begin(), uids.end(), key.first) != uids.end() &&
        std::find(uids.begin(), uids.end(), key.second) != uids.end();
    if (!known || key.first == key.second) continue;
    measurements.push_back({key.first, key.second, st});
  }

  SolvedPositions best;
  // Starts above the threshold so that one attempt is made; without measurements it stays 100 and
  // all ten run.
  double residual = 100;
  int count = 0;
  for (int attempt = 0; attempt < kAttempts && residual > kGoodResidual;
       ++attempt) {
    ekf.Init(stats, options);
    count = 0;
    // Two anchors are fully placed by Init, the second at the measured distance along x.
    if (uids.size() >= 3) {
      double previous = 0;
      while (true) {
        RETURN_IF_ERROR(ekf.Update(measurements));
        ++count;
        if (std::fabs(previous - ekf.D2()) < 0.001 || count > kMaxUpdates) {
          break;
        }
        previous = ekf.D2();
      }
    }
    AnchorPositions positions = ekf.Positions(z);
    if (!measurements.empty()) {
      double sum = 0;
      for (const auto& t : measurements) {
        sum += std::fabs(t.Z.Dis - Distance3(positions[t.I], positions[t.J]));
      }
      residual = sum / static_cast<double>(measurements.size());
      // A diverged solve is the worst of fits, never a reason to stop.
      if (!std::isfinite(residual)) {
        // A NaN compares false with the threshold and would end the loop as if the fit were good.
        residual = std::numeric_limits<double>::infinity();
      }
    }
    VLOG_DEBUG("cal anchor pos d = {:2f}, v-mean {:2f}, count {}", ekf.D2(),
               residual, count);
    ++best.attempts;
    // The first attempt is taken whatever its residual, as best.residual still holds its initial
    // 0.
    if (best.attempts == 1 || residual <= best.residual) {
      best.positions = std::move(positions);
      best.residual = residual;
    }
  }
  VLOG_INFO("cal anchor pos d = {:2f}, v-mean {:2f}, count {}", ekf.D2(),
            residual, count);
  if (best.residual > kGoodResidual) {
    VLOG_WARN("cal anchor pos residual {} above 0.3", best.residual);
  }
  return best;
}

}  // namespace vek::location
