// The handlers of uploaded map images (JPEG or PNG floor plans).
//
// A small file is drawn whole by the browser's map renderer between its four
// corner points (processImageSource); a large one is warped north-up, resized
// to the resolution of its finest useful zoom, padded to whole 512-pixel
// tiles and cut into a pyramid of PNG tiles (processRasterSource). Which
// handler a file gets (by its size) is the map service's choice. Both are
// pure functions of the source and its file: nothing is stored here.
//
// Corner points: the source's properties may hold "coordinates", a list of
// [longitude, latitude] points (top-left, top-right, bottom-right,
// bottom-left). Without a non-empty list the picture is centred on the
// built-in reference point at 1 pixel = 1 centimetre.
//
// Errors (all code 53 unless noted): the decoder's message for a file that
// is not a JPEG or PNG picture, whose data is too short for the size its
// header declares, or whose data turns out corrupt while it is decoded;
// the gate's refusals (53 for a picture whose road alone exceeds the memory
// budget, 63 when the wait for the gate is too long or too many wait); "image
// too large: <w> x <h> pixels" over the pixel budget; "invalid image
// coordinates" for fewer corners than the handler needs (two for a small image,
// three for a large one), a corner without two finite numbers, or three corners
// on one line; "missing image file" without a file; code 50 when the file
// cannot be read.
//
// Thread-safe; the large handler uses every processor while it warps,
// resizes and encodes, and the gate bounds how many do so at once.
#pragma once

#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/geo/geometry.h"
#include "common/utils/executor/admission.h"
#include "internal/space_map/logic/image/cost.h"
#include "internal/space_map/logic/image/picture.h"
#include "internal/space_map/logic/image/pyramid.h"
#include "internal/space_map/logic/image/warp.h"
#include "internal/space_map/logic/processed_source.h"
#include "internal/space_map/model/properties.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

// An image or raster source and its one raster layer.
using ProcessedImageSource = ProcessedMapSource;

// The decoded picture, its corner points and the admission that holds its
// memory.
struct PreProcessedImage {
  image::Picture picture;
  image::Corners corners;
  utils::Admission admission;
};

// Decodes the source's file and reads or computes its corners; a
// "coordinates" list must hold at least `min_corners` points. The header and
// the corners are read first and the decoding is admitted by `gate`.
Result<PreProcessedImage> preProcessImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    size_t min_corners, utils::AdmissionGate& gate = image::DecodeGate());

// A small image: one style source {"type": "image", "url": resource_url,
// "coordinates"} and one raster layer whose "minzoom" fits the corners'
// extent in one tile; no tiles. The picture is decoded (admitted by `gate`)
// only to prove that it decodes.
Result<ProcessedImageSource> processImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_url,
    utils::AdmissionGate& gate = image::DecodeGate());

// A large image: the tile pyramid, one style source {"type": "raster",
// "tileSize": 512, "minzoom", "maxzoom", "bounds", "tiles"} and one raster
// layer; the extent is that of the warped, north-up corners. The whole road
// is admitted by `gate` for its peak (image/cost.h) before the picture is
// decoded; the result's admission then holds the tiles' bytes.
Result<ProcessedImageSource> processRasterSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    utils::AdmissionGate& gate = image::DecodeGate());

}  // namespace vek::space_map
