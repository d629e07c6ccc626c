// What decoding and tiling an uploaded picture costs in memory, worked out
// from the size its header declares and its corner points before a pixel is
// decoded, and the process-wide gate that admits such jobs.
//
// Every picture job asks the gate for its peak once, before it allocates,
// and holds the admission until its output has been handed on: at most
// the gate's memory budget is held by all uploads together however many
// arrive at once; the others wait their turn or are refused with a code
// (common/utils/executor/admission.h).
//
// Pure functions apart from DecodeGate; thread-safe.
#pragma once

#include <cstdint>

#include "common/core/error.h"
#include "common/utils/executor/admission.h"
#include "internal/space_map/logic/image/warp.h"

namespace vek::space_map::image {

// The largest PNG of one 512 x 512 RGBA tile (the encoder's bound).
int64_t MaxTilePngBytes();

// Decoding a width x height picture whole: its RGBA pixels.
int64_t DecodeJobBytes(int64_t width, int64_t height);

// The peak of a large image's road, decode → translateImg → NewRasterImage →
// splitRasterImage, for a width x height picture with `corners`: the largest
// set of pictures alive at one step, the resampler's and encoders' scratch
// of `workers` threads (0: ParallelWorkers()), and every tile of the
// pyramid at its largest PNG size. Fails as those steps would (code 53 for
// corners that cannot be warped or a step over the pixel budget), so such a
// source is refused before it is decoded.
Result<int64_t> RasterJobBytes(int64_t width, int64_t height,
                               const Corners& corners, unsigned workers = 0);

// The gate of every picture job of the process. Its limits are set at start
// (SetLimits) from the options the README lists.
utils::AdmissionGate& DecodeGate();

}  // namespace vek::space_map::image
