/*
 * Resizes a picture with a windowed-sinc filter, first across and then down, working on bands of
 * output rows in parallel. MakeTaps works out once per axis which source pixels feed each output
 * pixel and with what weight; the bands share these tables read-only. Each band runs FilterRow on
 * the source rows it needs, sums the float rows vertically and lets StoreRow turn them into bytes.
 * Colours stay multiplied by alpha between those two steps, so hidden colours of transparent
 * pixels do not bleed into visible ones. ResizeScratchBytes repeats the sizing formulas of this
 * path and must change with them.
 */
#include "internal/space_map/logic/image/resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include "common/utils/executor/parallel.h"

namespace vek::space_map::image {
namespace {

constexpr double kLobes = 3.0;
// Output rows per band: small enough to keep a band's float rows in cache
// territory, large enough that the kernel's overlap between bands is cheap.
constexpr int kBandRows = 64;

// A sinc under a window that falls linearly to 0 at kLobes. Zero is handled apart because sin(px)
// / px would be 0 / 0. Kernel(0.5) is about 0.53 and Kernel(1.5) about -0.11; such negative
// weights let sums leave 0 .. 255, which is why ToByte clamps.
double Kernel(double x) {
  x = std::abs(x);
  if (x >= kLobes) return 0;
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px * (1 - x / kLobes);
}

// The filter taps of one axis: output i reads source pixels start[i] ..
// start[i] + count[i] - 1 with weights weights[i * width + k].
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;
  // The stride between outputs in `weights`, not the number of taps used; slots from count[i] on
  // are unused.
  int width = 0;
};

Taps MakeTaps(int in, int out) {
  Taps t;
  t.start.resize(out);
  t.count.resize(out);
  if (in == out) {  // the kernel is 1 at 0 and 0 at every other integer
    t.width = 1;
    t.weights.assign(out, 1.0f);
    for (int i = 0; i < out; ++i) t.start[i] = i, t.count[i] = 1;
    return t;
  }
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel widens with the scale so that source pixels between output centres
  // still count. When enlarging it keeps its natural width.
  const double stretch = std::max(1.0, scale);
  const double support = kLobes * stretch;
  // The upper bound on taps per output: 1536 to 768 gives scale 2, support 6 and width 13.
  t.width = static_cast<int>(std::ceil(2 * support)) + 1;
  t.weights.assign(static_cast<size_t>(out) * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (int i = 0; i < out; ++i) {
    // Maps pixel centres, not corners. At scale 2, output 0 lies at 0.5, midway between source
    // pixels 0 and 1; without the half-pixel terms the picture would shift.
    const double center = (i + 0.5) * scale - 0.5;
    // The bounds leave out points where the kernel is already 0 and stay inside the source. At
    // scale 2, centre 10.5 reads 5 .. 16, which is 12 taps, while centre 0.5 reads only 0 .. 6.
    const int lo =
        std::max(0, static_cast<int>(std::floor(center - support)) + 1);
    const int hi =
        std::min(in - 1, static_cast<int>(std::ceil(center + support)) - 1);
    double sum = 0;
    int n = 0;
    for (int j = lo; j <= hi && n < t.width; ++j, ++n) {
      w[n] = Kernel((j - center) / stretch);
      sum += w[n];
    }
    if (n == 0 || sum == 0) {  // cannot happen for in >= 1; keep it defined
      const int nearest =
          std::clamp(static_cast<int>(std::lround(center)), 0, in - 1);
      t.start[i] = nearest;
      t.count[i] = 1;
      t.weights[static_cast<size_t>(i) * t.width] = 1.0f;
      continue;
    }
    t.start[i] = lo;
    t.count[i] = n;
    // Dividing by the sum makes the weights add up to 1, so a flat colour stays flat even at edges
    // where taps were cut off.
    for (int k = 0; k < n; ++k) {
      t.weights[static_cast<size_t>(i) * t.width + k] =
          static_cast<float>(w[k] / sum);
    }
  }
  return t;
}

// One source row, premultiplied, filtered across into `out` (4 floats per
// output pixel). `scratch` holds the premultiplied source row.
void FilterRow(const uint8_t* src, int src_width, const Taps& taps,
               std::vector<float>& scratch, float* out) {
  scratch.resize(static_cast<size_t>(src_width) * 4);
  for (int x = 0; x < src_width; ++x) {
    const uint8_t* p = src + static_cast<size_t>(x) * 4;
    // Colours are scaled by alpha as 0 .. 1, but alpha itself stays 0 .. 255. Red 200 at alpha 128
    // becomes about 100.4, and StoreRow's 255 / 128 brings it back to 200.
    const float a = p[3] * (1.0f / 255.0f);
    float* q = scratch.data() + static_cast<size_t>(x) * 4;
    q[0] = p[0] * a;
    q[1] = p[1] * a;
    q[2] = p[2] * a;
    q[3] = p[3];
  }
  const int out_width = static_cast<int>(taps.start.size());
  for (int x = 0; x < out_width; ++x) {
    const float* w = taps.weights.data() + static_cast<size_t>(x) * taps.width;
    const float* s = scratch.data() + static_cast<size_t>(taps.start[x]) * 4;
    float r = 0, g = 0, b = 0, a = 0;
    for (int k = 0; k < taps.count[x]; ++k, s += 4) {
      r += w[k] * s[0];
      g += w[k] * s[1];
      b += w[k] * s[2];
      a += w[k] * s[3];
    }
    float* o = out + static_cast<size_t>(x) * 4;
    // The sums are neither rounded nor clamped here, so the vertical pass works on full precision.
    o[0] = r;
    o[1] = g;
    o[2] = b;
    o[3] = a;
  }
}

// Clamping comes before the 0.5 is added, so the largest value is 255.5, which truncates to 255.
// 127.5 becomes 128.
uint8_t ToByte(float v) {
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// Premultiplied accumulators back to straight 8-bit RGBA.
void StoreRow(const float* acc, int width, uint8_t* out) {
  for (int x = 0; x < width; ++x, acc += 4, out += 4) {
    const uint8_t a = ToByte(acc[3]);
    // Alpha below 0.5 rounds to 0. Leaving here avoids dividing by zero or a negative alpha and
    // gives such pixels one uniform value.
    if (a == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    // Uses the unrounded alpha, because the colour sums were built with the same weights; the
    // rounded byte would skew faint pixels.
    const float unmul = 255.0f / acc[3];
    out[0] = ToByte(acc[0] * unmul);
    out[1] = ToByte(acc[1] * unmul);
    out[2] = ToByte(acc[2] * unmul);
    out[3] = a;
  }
}

// Support of the kernel, in source pixels, when `in` becomes `out`.
double Support(int64_t in, int64_t out) {
  return kLobes * std::max(1.0, static_cast<double>(in) / out);
}

// Mirrors the vectors of MakeTaps: two ints and `width` floats per output. With 4-byte ints and
// floats, 1536 to 768 takes 768 * (8 + 52) = 46080 bytes.
int64_t TapsBytes(int64_t in, int64_t out) {
  const int64_t width =
      in == out ? 1 : static_cast<int64_t>(std::ceil(2 * Support(in, out))) + 1;
  return out * (2 * static_cast<int64_t>(sizeof(int)) +
                width * static_cast<int64_t>(sizeof(float)));
}

}  // namespace

// Estimates the working memory of Resize without the output picture, and gives 0 for sizes Resize
// would refuse. Zero workers means the executor's own count.
int64_t ResizeScratchBytes(int64_t src_width, int64_t src_height, int64_t width,
                           int64_t height, unsigned workers) {
  if (src_width <= 0 || src_height <= 0 || width <= 0 || height <= 0) return 0;
  constexpr int64_t kPixelFloats = 4 * sizeof(float);
  const double scale = static_cast<double>(src_height) / height;
  // A band spans its output rows times the scale, plus the support at both ends and 2 for
  // rounding. 1536 to 768 rows gives 128 + 12 + 2 = 142.
  const int64_t band_rows = std::min<int64_t>(
      src_height, static_cast<int64_t>(std::ceil(
                      kBandRows * scale + 2 * Support(src_height, height))) +
                      2);
  // The three terms are a band's `rows`, `scratch` and `acc` buffers in Resize.
  const int64_t per_band =
      (band_rows * width + src_width + width) * kPixelFloats;
  const int64_t bands = (height + kBandRows - 1) / kBandRows;
  const int64_t at_once = std::min<int64_t>(
      bands, workers == 0 ? utils::ParallelWorkers() : workers);
  return TapsBytes(src_width, width) + TapsBytes(src_height, height) +
         at_once * per_band;
}

Result<Picture> Resize(const Picture& src, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || src.empty()) {
    return Errorf(Code::kInvalidParameter,
                  "invalid resize target: {} x {} pixels from {} x {}", width,
                  height, src.width(), src.height());
  }
  // Uninitialised is enough because the bands together store every output row.
  ASSIGN_OR_RETURN(Picture out, Picture::NewUninitialised(width, height));
  const Taps across = MakeTaps(src.width(), out.width());
  const Taps down = MakeTaps(src.height(), out.height());
  const int out_width = out.width();
  const size_t row_floats = static_cast<size_t>(out_width) * 4;
  const int bands = (out.height() + kBandRows - 1) / kBandRows;

  auto band_work = [&](int64_t band) {
    const int y0 = static_cast<int>(band) * kBandRows;
    const int y1 = std::min(out.height(), y0 + kBandRows);
    // The source rows this band reads.
    int lo = down.start[y0], hi = lo;
    // hi is exclusive. Neighbouring bands overlap and filter the shared rows twice, which spares
    // them any exchange of data.
    for (int y = y0; y < y1; ++y) {
      lo = std::min(lo, down.start[y]);
      hi = std::max(hi, down.start[y] + down.count[y]);
    }
    std::vector<float> rows(static_cast<size_t>(hi - lo) * row_floats);
    std::vector<float> scratch;
    for (int r = lo; r < hi; ++r) {
      FilterRow(src.Row(r), src.width(), across, scratch,
                rows.data() + static_cast<size_t>(r - lo) * row_floats);
    }
    std::vector<float> acc(row_floats);
    for (int y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float* w =
          down.weights.data() + static_cast<size_t>(y) * down.width;
      for (int k = 0; k < down.count[y]; ++k) {
        // `rows` starts at source row lo, so lo is subtracted from the tap's row number.
        const float* row =
            rows.data() +
            static_cast<size_t>(down.start[y] + k - lo) * row_floats;
        const float wk = w[k];
        for (size_t i = 0; i < row_floats; ++i) acc[i] += wk * row[i];
      }
      // Each band writes only rows y0 .. y1 - 1 of `out`, so the threads need no lock.
      StoreRow(acc.data(), out_width, out.Row(y));
    }
  };
  try {
    utils::parallel(0, bands, band_work);
  } catch (const std::bad_alloc&) {
    return Error(Code::kInternalError, "out of memory",
                 fmt::format("resize to {} x {} pixels", width, height));
  }
  return out;
}

}  // namespace vek::space_map::image
