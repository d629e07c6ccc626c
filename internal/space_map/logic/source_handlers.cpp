// The handlers of the map source kinds, by extension and size.
#include "internal/space_map/logic/geojson_source.h"
#include "internal/space_map/logic/image_source.h"
#include "internal/space_map/logic/source.h"

namespace vek::space_map {

// Fits the four processing functions to the common handler signature by dropping the arguments
// they don't take. The two whole-file kinds receive the URL, while the tiled kinds get neither key
// nor URL. All four members are set, so with these handlers a file is refused for its extension
// alone.
SourceHandlers DefaultSourceHandlers() {
  SourceHandlers h;
  h.image = [](const Context& ctx, const SpaceMapSourceWithFile& source,
               std::string_view, std::string_view url) {
    return processImageSource(ctx, source, url);
  };
  h.raster = [](const Context& ctx, const SpaceMapSourceWithFile& source,
                std::string_view,
                std::string_view) { return processRasterSource(ctx, source); };
  h.geojson = [](const Context& ctx, const SpaceMapSourceWithFile& source,
                 std::string_view key, std::string_view url) {
    return processGeoJsonSource(ctx, source, key, url);
  };
  h.vector = [](const Context& ctx, const SpaceMapSourceWithFile& source,
                std::string_view, std::string_view) {
    return processGeoJsonVectorSource(ctx, source);
  };
  return h;
}

}  // namespace vek::space_map
