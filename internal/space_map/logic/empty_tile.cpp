/*
 * Provides the PNG served in place of a missing raster tile, encoded from a fresh, undrawn
 * picture.
 */
#include "internal/space_map/logic/empty_tile.h"

#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/model/style.h"

namespace vek::space_map {

std::shared_ptr<const std::string> EmptyRasterTile() {
  // A static local is initialised once, even under concurrent first calls, so all callers share
  // one immutable string.
  static const std::shared_ptr<const std::string> tile = [] {
    image::Picture picture =
        MustValue(image::Picture::New(kTileSize, kTileSize));
    return std::make_shared<const std::string>(
        MustValue(image::EncodePng(picture)));
  }();
  return tile;
}

}  // namespace vek::space_map
