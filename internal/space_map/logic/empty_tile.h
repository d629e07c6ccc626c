// The answer for a raster tile that was never stored.
#pragma once

#include <memory>
#include <string>

namespace vek::space_map {

// A fully transparent (all channels 0) 512 x 512 RGBA picture as PNG, made
// on the first call and shared afterwards. Thread-safe.
std::shared_ptr<const std::string> EmptyRasterTile();

}  // namespace vek::space_map
