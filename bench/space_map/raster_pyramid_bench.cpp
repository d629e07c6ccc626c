// The raster pipeline of a large floor plan, from the uploaded bytes to the
// list of PNG tiles: decode, warp, resize, pad and cut.
//
// Each case runs in a child process of its own, so that its peak resident
// memory (getrusage ru_maxrss) is its alone; the parent generates the JPEG
// once and reads the child's figures from a pipe. Reported per case: wall
// time (the iteration time), peak_rss_MB, tiles and tile_MB.
//
//   cmake --build build/release --target raster_pyramid_bench
//   taskset -c 0,1 build/release/bench/space_map/raster_pyramid_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "bench/space_map/source_bench.h"
#include "common/geo/geometry.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/image_source.h"
#include "internal/space_map/model/reference_point.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {
namespace {

constexpr int kSide = 10000;  // pixels
constexpr double kMetres = 400;

// White ground, grey rooms separated by white corridors, black 3-pixel walls
// with door gaps.
image::Picture FloorPlan() {
  image::Picture p =
      MustValue(image::Picture::New(kSide, kSide, {255, 255, 255, 255}));
  const auto rect = [&](int x0, int y0, int x1, int y1, image::Rgba c) {
    for (int y = std::max(0, y0); y < std::min(kSide, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(kSide, x1); ++x)
        p.Set(x, y, c);
    }
  };
  constexpr image::Rgba kWall{0, 0, 0, 255};
  int row = 0;
  for (int y = 40; y < kSide - 200; row++) {
    const int h = 300 + (row * 137) % 500;
    int col = 0;
    for (int x = 40; x < kSide - 200; col++) {
      const int w = 250 + (col * 211 + row * 73) % 650;
      const uint8_t grey = static_cast<uint8_t>(200 + (row + col) % 4 * 12);
      rect(x, y, x + w, y + h, {grey, grey, grey, 255});
      rect(x, y, x + w, y + 3, kWall);
      rect(x, y + h - 3, x + w, y + h, kWall);
      rect(x, y, x + 3, y + h, kWall);
      rect(x + w - 3, y, x + w, y + h, kWall);
      rect(x + w / 2 - 40, y + h - 3, x + w / 2 + 40, y + h,
           {grey, grey, grey, 255});
      x += w + 60;
    }
    y += h + 80;
  }
  return p;
}

const std::string& FloorPlanJpeg() {
  static const std::string jpeg = [] {
    image::Picture p = FloorPlan();
    return image::fixtures::WriteJpeg(p, 90, image::fixtures::JpegKind::kRgb);
  }();
  return jpeg;
}

// Runs the handler in a child process and reads its figures back.
SourceFigures RunInChild(double angle_degrees) {
  const std::string& jpeg = FloorPlanJpeg();
  return RunSourceInChild([&] {
    // The corners of a north-up square of kMetres centred on the reference
    // point, turned about its centre.
    const auto c = geo::CalImageCoordinates(kReferenceLng, kReferenceLat,
                                            kMetres, kMetres);
    const double a = angle_degrees * std::acos(-1) / 180;
    Json coordinates = Json::array();
    for (const auto& p : c) {
      const double dx = p[0] - kReferenceLng, dy = p[1] - kReferenceLat;
      coordinates.push_back(
          {kReferenceLng + dx * std::cos(a) - dy * std::sin(a),
           kReferenceLat + dx * std::sin(a) + dy * std::cos(a)});
    }
    SpaceMapSourceWithFile source;
    source.source.uid = "bench";
    source.source.properties = {{"coordinates", coordinates}};
    source.file = UploadFile{std::make_shared<std::istringstream>(jpeg),
                             "plan.jpg", static_cast<int64_t>(jpeg.size())};
    return processRasterSource(Context(), source);
  });
}

void BM_RasterPyramid(benchmark::State& state, double angle) {
  FloorPlanJpeg();  // generated outside the timing and the child
  for (auto _ : state) {
    const SourceFigures f = RunInChild(angle);
    if (f.code != 0) {
      state.SkipWithError(
          ("processRasterSource failed with code " + std::to_string(f.code))
              .c_str());
      break;
    }
    state.SetIterationTime(f.seconds);
    state.counters["peak_rss_MB"] = f.peak_kb / 1024.0;
    state.counters["tiles"] = static_cast<double>(f.tiles);
    state.counters["tile_MB"] = f.tile_bytes / 1e6;
  }
  state.counters["jpeg_MB"] = FloorPlanJpeg().size() / 1e6;
}

BENCHMARK_CAPTURE(BM_RasterPyramid, A_north_up, 0.0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RasterPyramid, B_rotated_30, 30.0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vek::space_map
