// Warping a geo-referenced picture to north-up.
//
// An uploaded floor plan is placed by the longitude and latitude of its
// corners, in any rotation or shear. The tile pyramid needs a picture whose
// rows run west to east and whose columns run north to south, so the
// picture is resampled (nearest pixel) into the bounding box of its corners:
// what the box covers outside the upload stays transparent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/core/error.h"
#include "internal/space_map/logic/image/picture.h"

namespace vek::space_map::image {

// [longitude, latitude] in degrees.
using LngLat = std::array<double, 2>;
// Corner points: top-left, top-right, bottom-right, bottom-left.
using Corners = std::vector<LngLat>;

struct Warped {
  Picture picture;
  Corners corners;  // four, of the north-up picture
};

// The geometry of a warp, from the picture's size and corners alone: what
// translateImg will allocate is known before the picture is decoded.
struct WarpPlan {
  int64_t width = 0, height = 0;  // of the north-up output
  Corners corners;                // four, of the output
  bool unchanged = false;         // already north-up at its own size
  // Output pixel (x, y) samples source (row, column) =
  // (t[0] y + t[1] x + t[2], t[3] y + t[4] x + t[5]).
  std::array<double, 6> to_source{};
};

// The plan of translateImg for a width x height picture; fails as it does.
Result<WarpPlan> PlanWarp(int64_t width, int64_t height,
                          const Corners& corners);

// Warps `picture`, placed by its first three corners (top-left, top-right,
// bottom-right; a fourth is ignored except for the extent), into the extent
// of all its corners. The output has ceil(W) x ceil(H) pixels, where W and H
// are the extent's width and height measured in source pixels; output
// pixel (x, y) copies the source pixel at T(y, x) truncated toward zero, or
// stays transparent outside the source. A picture that is already north-up
// at its own size comes back unchanged (the copy would give the same
// pixels). The input is released once the output exists.
//
// Fails with code 53 "invalid image coordinates" for fewer than three
// corners, a non-finite number, or three corners on one line, and with
// "image too large: ..." when the output exceeds the pixel budget.
Result<Warped> translateImg(Picture picture, const Corners& corners);

}  // namespace vek::space_map::image
