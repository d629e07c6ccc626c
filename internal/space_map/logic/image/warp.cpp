#include "internal/space_map/logic/image/warp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/core/log.h"
#include "common/utils/executor/parallel.h"
#include "common/utils/matrix/dense.h"

namespace vek::space_map::image {
namespace {

// Output columns per unit of parallel work: each worker writes whole
// columns, a few dozen at a time so that its writes to one row share cache
// lines.
constexpr int kColumnsPerTask = 64;

Error InvalidCoordinates(std::string cause = {}) {
  return Error(Code::kInvalidParameter, "invalid image coordinates",
               std::move(cause));
}

// Sizes measured in source pixels carry rounding errors of the matrix
// products (10000.0000001 for a north-up picture of 10000 pixels); they are
// rounded to a millionth of a pixel before they are rounded up to whole
// pixels.
double RoundSize(double v) { return std::round(v * 1e6) / 1e6; }

bool NearIdentity(const utils::Dense& t) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (std::abs(t.At(i, j) - (i == j ? 1.0 : 0.0)) > 1e-9) return false;
    }
  }
  return true;
}

}  // namespace

Result<WarpPlan> PlanWarp(int64_t picture_width, int64_t picture_height,
                          const Corners& corners) {
  if (corners.size() < 3) {
    return InvalidCoordinates(
        fmt::format("{} corner points, need 3", corners.size()));
  }
  for (const LngLat& p : corners) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
      return InvalidCoordinates("corner point not finite");
    }
  }
  if (picture_width <= 0 || picture_height <= 0) {
    return InvalidCoordinates("picture without pixels");
  }

  double min_lng = corners[0][0], max_lng = min_lng;
  double min_lat = corners[0][1], max_lat = min_lat;
  for (const LngLat& p : corners) {
    min_lng = std::min(min_lng, p[0]);
    max_lng = std::max(max_lng, p[0]);
    min_lat = std::min(min_lat, p[1]);
    max_lat = std::max(max_lat, p[1]);
  }
  // The map from positions to pixels does not change when every position is
  // shifted by the same amount; relative to the first corner the matrices
  // are far better conditioned than with longitudes of 100 degrees.
  const double lng0 = corners[0][0], lat0 = corners[0][1];
  const double w = static_cast<double>(picture_width);
  const double h = static_cast<double>(picture_height);
  // Columns (longitude, latitude, 1) of the first three corners.
  const auto g = utils::Dense::NewDense(
      3, 3,
      {{corners[0][0] - lng0, corners[1][0] - lng0, corners[2][0] - lng0},
       {corners[0][1] - lat0, corners[1][1] - lat0, corners[2][1] - lat0},
       {1, 1, 1}});
  // Their pixel positions (row, column, 1).
  const auto p =
      utils::Dense::NewDense(3, 3, {{0, 0, h}, {0, w, w}, {1, 1, 1}});
  // The extent's top-left, top-right and bottom-right corners.
  const auto e =
      utils::Dense::NewDense(3, 3,
                             {{min_lng - lng0, max_lng - lng0, max_lng - lng0},
                              {max_lat - lat0, max_lat - lat0, min_lat - lat0},
                              {1, 1, 1}});
  auto g_inv = g.Inverse();
  if (!g_inv) return InvalidCoordinates(g_inv.error().ToString());
  // The source-pixel positions of the extent's corners.
  const utils::Dense m = p.Mul(*g_inv).Mul(e);
  const double width =
      RoundSize(std::hypot(m.At(0, 1) - m.At(0, 0), m.At(1, 1) - m.At(1, 0)));
  const double height =
      RoundSize(std::hypot(m.At(0, 2) - m.At(0, 1), m.At(1, 2) - m.At(1, 1)));
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 ||
      height <= 0) {
    return InvalidCoordinates(
        fmt::format("warped size {} x {}", width, height));
  }
  const double out_w = std::ceil(width), out_h = std::ceil(height);
  if (out_w > static_cast<double>(kMaxPixels) ||
      out_h > static_cast<double>(kMaxPixels)) {
    return Errorf(Code::kInvalidParameter, "image too large: {} x {} pixels",
                  out_w, out_h);
  }
  const auto p_out = utils::Dense::NewDense(
      3, 3, {{0, 0, height}, {0, width, width}, {1, 1, 1}});
  auto p_out_inv = p_out.Inverse();
  if (!p_out_inv) return InvalidCoordinates(p_out_inv.error().ToString());
  const utils::Dense t = m.Mul(*p_out_inv);
  const utils::Dense to_lng_lat = e.Mul(*p_out_inv);

  WarpPlan plan;
  plan.width = static_cast<int64_t>(out_w);
  plan.height = static_cast<int64_t>(out_h);
  for (const auto& [r, c] : {std::pair{0.0, 0.0}, std::pair{0.0, out_w},
                             std::pair{out_h, out_w}, std::pair{out_h, 0.0}}) {
    plan.corners.push_back({to_lng_lat.At(0, 0) * r + to_lng_lat.At(0, 1) * c +
                                to_lng_lat.At(0, 2) + lng0,
                            to_lng_lat.At(1, 0) * r + to_lng_lat.At(1, 1) * c +
                                to_lng_lat.At(1, 2) + lat0});
  }
  plan.unchanged = NearIdentity(t) && out_w == w && out_h == h;
  plan.to_source = {t.At(0, 0), t.At(0, 1), t.At(0, 2),
                    t.At(1, 0), t.At(1, 1), t.At(1, 2)};
  return plan;
}

Result<Warped> translateImg(Picture picture, const Corners& corners) {
  ASSIGN_OR_RETURN(WarpPlan plan,
                   PlanWarp(picture.width(), picture.height(), corners));
  Warped out;
  out.corners = std::move(plan.corners);
  if (plan.unchanged) {
    out.picture = std::move(picture);
    return out;
  }

  const auto started = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(out.picture, Picture::New(plan.width, plan.height));
  const std::array<double, 6>& t = plan.to_source;
  const double t00 = t[0], t01 = t[1], t02 = t[2];
  const double t10 = t[3], t11 = t[4], t12 = t[5];
  const double w = picture.width(), h = picture.height();
  const int dst_w = out.picture.width(), dst_h = out.picture.height();
  const int tasks = (dst_w + kColumnsPerTask - 1) / kColumnsPerTask;
  Picture& dst = out.picture;
  const Picture& src = picture;
  utils::parallel(0, tasks, [&](int64_t task) {
    const int x0 = static_cast<int>(task) * kColumnsPerTask;
    const int x1 = std::min(dst_w, x0 + kColumnsPerTask);
    for (int y = 0; y < dst_h; ++y) {
      uint8_t* row = dst.Row(y);
      for (int x = x0; x < x1; ++x) {
        // (row, column) of the source; truncation toward zero takes
        // (-1, 0) to 0.
        const double r = t00 * y + t01 * x + t02;
        const double c = t10 * y + t11 * x + t12;
        if (!(r > -1 && r < h && c > -1 && c < w)) continue;
        std::memcpy(row + static_cast<size_t>(x) * 4,
                    src.Row(static_cast<int>(r)) + static_cast<int>(c) * 4, 4);
      }
    }
  });
  VLOG_DEBUG("rewrite map for duration {} ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - started)
                 .count());
  picture.Release();
  return out;
}

}  // namespace vek::space_map::image
