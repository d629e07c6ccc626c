/*
 * Turns an uploaded GeoJSON file into a map source with its style and layers. Both handlers start
 * with preProcessGeoJson and differ in how the features reach the browser: one passes on a URL to
 * the whole file, the other cuts the features into tiles. Each ends by adding a block layer and
 * then a label layer that share one start zoom.
 */
#include "internal/space_map/logic/geojson_source.h"

#include <string>
#include <utility>

#include "common/geo/mercator.h"
#include "common/utils/unique_id/unique_id.h"
#include "internal/space_map/model/style.h"

namespace vek::space_map {
namespace {

// The label layer starts at the same zoom as the blocks.
Json LabelLayer(std::string_view uid, int min_zoom,
                std::string_view source_layer = {}) {
  Json layer = BuildLabelLayer(uid, source_layer);
  layer["minzoom"] = min_zoom;
  return layer;
}

}  // namespace

Result<geojson::FeatureCollection> preProcessGeoJson(
    const Context&, const SpaceMapSourceWithFile& source) {
  ASSIGN_OR_RETURN(std::string bytes, ReadUploadedFile(source, "GeoJSON"));
  auto collection = geojson::ReadFeatureCollection(bytes);
  bytes = std::string();
  return collection;
}

Result<ProcessedMapSource> processGeoJsonSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_key, std::string_view resource_url) {
  ASSIGN_OR_RETURN(geojson::FeatureCollection collection,
                   preProcessGeoJson(ctx, source));
  ProcessedMapSource out;
  out.source.Extent = collection.extent;
  // Only the extent is needed from here on, so the features are let go before the style is built.
  collection = geojson::FeatureCollection();
  const int min_zoom =
      out.source.Extent ? geo::calMinZoom(*out.source.Extent) : 0;
  out.source.Properties =
      SourceProperties(source, BuildGeoJsonSource(resource_url));
  // This must follow the assignment above, which replaces the whole Properties value and would
  // discard a part added earlier.
  out.source.Properties.Add(Properties::Part::kData,
                            std::vector<std::string>{"resKey"},
                            std::string(resource_key));
  const std::string& uid = source.source.uid;
  out.layers.push_back(BuildBlockLayer(uid, min_zoom));
  out.layers.push_back(LabelLayer(uid, min_zoom));
  return out;
}

Result<ProcessedMapSource> processGeoJsonVectorSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    const geojson::TileBudget& budget) {
  ASSIGN_OR_RETURN(geojson::FeatureCollection collection,
                   preProcessGeoJson(ctx, source));
  // The dereference below needs an extent, and without one there is no range of tiles to cut.
  if (!collection.extent) {
    return Error(Code::kInvalidParameter, "invalid GeoJSON: no coordinates");
  }
  // Copied out now because the collection is moved into the tiler below.
  const geo::Extent extent = *collection.extent;
  const std::string layer_name = utils::NewUniqueId();
  ASSIGN_OR_RETURN(geojson::VectorTiles tiles,
                   geojson::MakeVectorTiles(std::move(collection), extent,
                                            layer_name, budget));
  ProcessedMapSource out;
  out.source.Extent = extent;
  out.source.Tiles = std::move(tiles.tiles);
  const std::string& uid = source.source.uid;
  // The zoom range comes from the tiles actually made, since the budget can stop them early.
  out.source.Properties = SourceProperties(
      source, BuildVectorSource(uid, tiles.min_zoom, tiles.max_zoom));
  // Both layers must name the layer inside the tiles, or they would find no features to draw.
  out.layers.push_back(BuildBlockLayer(uid, tiles.min_zoom, layer_name));
  out.layers.push_back(LabelLayer(uid, tiles.min_zoom, layer_name));
  return out;
}

}  // namespace vek::space_map
