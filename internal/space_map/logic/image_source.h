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
// is not a JPEG or PNG picture; "image too large: <w> x <h> pixels" over the
// pixel budget; "invalid image coordinates" for fewer corners than the
// handler needs (two for a small image, three for a large one), a corner
// without two finite numbers, or three corners on one line; "missing image
// file" without a file; code 50 when the file cannot be read.
//
// Thread-safe; the large handler uses every processor while it warps,
// resizes and encodes.
#pragma once

#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/geo/geometry.h"
#include "internal/space_map/logic/image/picture.h"
#include "internal/space_map/logic/image/pyramid.h"
#include "internal/space_map/logic/image/warp.h"
#include "internal/space_map/logic/processed_source.h"
#include "internal/space_map/model/properties.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

// An image or raster source and its one raster layer.
using ProcessedImageSource = ProcessedMapSource;

// The decoded picture and its corner points.
struct PreProcessedImage {
  image::Picture picture;
  image::Corners corners;
};

// Decodes the source's file and reads or computes its corners; a
// "coordinates" list must hold at least `min_corners` points.
Result<PreProcessedImage> preProcessImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    size_t min_corners);

// A small image: one style source {"type": "image", "url": resource_url,
// "coordinates"} and one raster layer whose "minzoom" fits the corners'
// extent in one tile; no tiles.
Result<ProcessedImageSource> processImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_url);

// A large image: the tile pyramid, one style source {"type": "raster",
// "tileSize": 512, "minzoom", "maxzoom", "bounds", "tiles"} and one raster
// layer; the extent is that of the warped, north-up corners.
Result<ProcessedImageSource> processRasterSource(
    const Context& ctx, const SpaceMapSourceWithFile& source);

}  // namespace vek::space_map
