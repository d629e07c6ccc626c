#include "utility/glyphs/sdf.h"

#include <algorithm>
#include <cmath>

namespace vek::glyphs {
namespace {

// Finite, so that differences of two "unreached" entries stay numbers.
constexpr double kFar = 1e20;

// One pass of the exact squared Euclidean distance transform (lower envelope
// of parabolas) over `n` entries of `grid` spaced `stride` apart.
void Transform1d(std::vector<double>& grid, size_t offset, size_t stride, int n,
                 std::vector<double>& f, std::vector<int>& v,
                 std::vector<double>& z) {
  v[0] = 0;
  z[0] = -kFar;
  z[1] = kFar;
  f[0] = grid[offset];
  // z[0] stays below every intersection: |f| <= kFar and q - r >= 1 keep
  // s above -kFar, so k never falls below 0.
  int k = 0;
  for (int q = 1; q < n; ++q) {
    f[q] = grid[offset + q * stride];
    const double q2 = static_cast<double>(q) * q;
    const auto meet = [&](int r) {
      return (f[q] - f[r] + q2 - static_cast<double>(r) * r) / (q - r) / 2;
    };
    double s = meet(v[k]);
    while (s <= z[k]) s = meet(v[--k]);
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kFar;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    const int r = v[k];
    const double d = q - r;
    grid[offset + q * stride] = f[r] + d * d;
  }
}

void Transform2d(std::vector<double>& grid, int w, int h) {
  const int n = std::max(w, h);
  std::vector<double> f(n), z(n + 1);
  std::vector<int> v(n);
  for (int x = 0; x < w; ++x) Transform1d(grid, x, w, h, f, v, z);
  for (int y = 0; y < h; ++y) {
    Transform1d(grid, static_cast<size_t>(y) * w, 1, w, f, v, z);
  }
}

}  // namespace

std::vector<uint8_t> SignedDistance(std::span<const uint8_t> coverage,
                                    int width, int height, int pitch,
                                    const SdfParams& params) {
  const int b = params.buffer;
  const int w = width + 2 * b;
  const int h = height + 2 * b;
  const size_t size = static_cast<size_t>(w) * h;
  // Squared distances to the nearest outside (inner) and inside (outer)
  // point; partly covered pixels sit half a pixel from the outline.
  std::vector<double> outer(size, kFar), inner(size, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double a = coverage[static_cast<size_t>(y) * pitch + x] / 255.0;
      const size_t i = static_cast<size_t>(y + b) * w + (x + b);
      if (a >= 1) {
        outer[i] = 0;
        inner[i] = kFar;
      } else if (a > 0) {
        const double out = std::max(0.0, 0.5 - a);
        const double in = std::max(0.0, a - 0.5);
        outer[i] = out * out;
        inner[i] = in * in;
      }
    }
  }
  Transform2d(outer, w, h);
  Transform2d(inner, w, h);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    const double d = std::sqrt(outer[i]) - std::sqrt(inner[i]);
    const double v =
        std::round(255 - 255 * (d / params.radius + params.cutoff));
    out[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return out;
}

}  // namespace vek::glyphs
