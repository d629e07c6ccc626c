// Resizing with a Bartlett-windowed sinc filter of three lobes.
//
// The kernel is sinc(x) * (1 - |x| / 3) for |x| < 3 and 0 elsewhere; when
// shrinking by a factor f > 1 it is stretched to a support of 3f so that
// every source pixel contributes. Output pixel i samples the source at
// (i + 0.5) * in / out - 0.5 along each axis; taps outside the source are
// dropped and the remaining weights normalised. The filter is separable
// (horizontal, then vertical), computed in float on premultiplied alpha so
// that transparent pixels do not darken their opaque neighbours, and the
// result is rounded and clamped to 0..255.
//
// Memory: besides the output only a band of rows in float per worker; the
// bands are spread over the processors with `parallel`.
#pragma once

#include <cstdint>

#include "common/core/error.h"
#include "internal/space_map/logic/image/picture.h"

namespace vek::space_map::image {

// The memory Resize needs beside its output, at most: the filter taps of both
// axes and, for each of `workers` bands at once (0: ParallelWorkers()), the
// filtered source rows of its band in float.
int64_t ResizeScratchBytes(int64_t src_width, int64_t src_height, int64_t width,
                           int64_t height, unsigned workers = 0);

// `src` resized to width x height. Fails with code 53 "image too large: ..."
// over the pixel budget and "invalid resize target ..." for a target or a
// source without pixels.
Result<Picture> Resize(const Picture& src, int64_t width, int64_t height);

}  // namespace vek::space_map::image
