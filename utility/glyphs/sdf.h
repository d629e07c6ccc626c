// Signed distance fields of glyph coverage bitmaps, as the browser's map
// renderer draws text from: each output byte encodes the distance of its
// pixel centre to the glyph's outline, 255 - 255 * (d / radius + cutoff), with
// d negative inside, so that the outline lies at 255 * (1 - cutoff) and the
// value falls by 255 / radius per pixel outwards.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vek::glyphs {

struct SdfParams {
  int buffer = 3;     // empty pixels added on every side
  double radius = 8;  // pixels from the outline to the value 0 or 255
  double cutoff = 0.25;
};

// The field of a `width` by `height` coverage bitmap (0 = empty, 255 = full;
// row r starts at coverage[r * pitch]), (width + 2 buffer) by (height + 2
// buffer) bytes, row after row. `coverage` holds at least height rows.
std::vector<uint8_t> SignedDistance(std::span<const uint8_t> coverage,
                                    int width, int height, int pitch,
                                    const SdfParams& params = {});

}  // namespace vek::glyphs
