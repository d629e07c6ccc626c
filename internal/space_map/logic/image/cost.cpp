/*
 * Predicts the peak memory of a picture job by replaying its steps on sizes alone. RasterJobBytes
 * takes the plans of the warp, resize and padding steps, then walks the pyramid levels, carrying
 * the bytes now held and the highest total so far. Callers can put the result to the shared gate
 * before decoding.
 */
#include "internal/space_map/logic/image/cost.h"

#include <png.h>

#include <algorithm>

#include "common/utils/executor/parallel.h"
#include "internal/space_map/logic/image/pyramid.h"
#include "internal/space_map/logic/image/resample.h"

namespace vek::space_map::image {
namespace {

int64_t Bytes(int64_t width, int64_t height) { return width * height * 4; }

}  // namespace

int64_t MaxTilePngBytes() {
  // No pixels are needed: libpng's macro derives its bound from the size and format fields.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = kTileSize;
  img.height = kTileSize;
  img.format = PNG_FORMAT_RGBA;
  return static_cast<int64_t>(PNG_IMAGE_PNG_SIZE_MAX(img));
}

int64_t DecodeJobBytes(int64_t width, int64_t height) {
  return Bytes(width, height);
}

Result<int64_t> RasterJobBytes(int64_t width, int64_t height,
                               const Corners& corners, unsigned workers) {
  const unsigned threads = workers == 0 ? utils::ParallelWorkers() : workers;
  RETURN_IF_ERROR(CheckPixelBudget(width, height));
  int64_t held = Bytes(width, height);  // the pictures alive now
  int64_t peak = held;

  ASSIGN_OR_RETURN(WarpPlan warp, PlanWarp(width, height, corners));
  if (!warp.unchanged) {
    RETURN_IF_ERROR(CheckPixelBudget(warp.width, warp.height));
    // Source and result coexist while a step runs; afterwards only the result counts as held.
    peak = std::max(peak, held + Bytes(warp.width, warp.height));
    held = Bytes(warp.width, warp.height);
  }
  ASSIGN_OR_RETURN(RasterPlan plan,
                   PlanRasterImage(warp.width, warp.height, warp.corners));
  int64_t w = warp.width, h = warp.height;
  if (w != plan.width || h != plan.height) {
    const int64_t resized = Bytes(plan.width, plan.height);
    peak = std::max(
        peak, held + resized +
                  ResizeScratchBytes(w, h, plan.width, plan.height, threads));
    held = resized;
    w = plan.width;
    h = plan.height;
  }
  if (w < plan.canvas_width || h < plan.canvas_height) {
    const int64_t canvas = Bytes(plan.canvas_width, plan.canvas_height);
    peak = std::max(peak, held + canvas);
    held = canvas;
    w = plan.canvas_width;
    h = plan.canvas_height;
  }
  // Each encoding thread crops one tile and keeps one worst-case PNG buffer.
  const int64_t encoders =
      int64_t{threads} * (Bytes(kTileSize, kTileSize) + MaxTilePngBytes());
  int64_t tiles = 0;
  for (int depth = plan.raster.Depth;; ++depth) {
    // Tiles accumulate over all levels because finished PNGs are kept until the end.
    tiles += LevelTiles(plan.raster, depth) * MaxTilePngBytes();
    peak = std::max(peak, held + tiles + encoders);
    if (!HasCoarserLevel(plan.raster, depth, w, h)) break;
    // Halving rounds down: a 1025-pixel side becomes 512.
    const int64_t half = Bytes(w / 2, h / 2);
    peak = std::max(peak, held + half + tiles +
                              ResizeScratchBytes(w, h, w / 2, h / 2, threads));
    held = half;
    w /= 2;
    h /= 2;
  }
  return peak;
}

utils::AdmissionGate& DecodeGate() {
  // Never deleted, so the gate remains usable while other statics are destroyed at exit.
  static auto* gate = new utils::AdmissionGate();
  return *gate;
}

}  // namespace vek::space_map::image
