/*
 * Builds the JSON pieces of a map style: source objects, the layers that draw them, and the
 * finished document as served. A layer names its source by uid, but the source objects do not
 * contain their own uid as a key, so whoever assembles the style must store each one under the uid
 * its layers use. ServedStyle works on a copy of the assembled document.
 */
#include "internal/space_map/model/style.h"

#include <fmt/format.h>

#include "common/utils/unique_id/unique_id.h"

namespace vek::space_map {

namespace {
// A plain GeoJSON source has no named layers inside it, so the key is omitted rather than written
// as an empty text.
void PutSourceLayer(Json& layer, std::string_view source_layer) {
  if (!source_layer.empty()) layer["source-layer"] = source_layer;
}
}  // namespace

std::string TileUrlTemplate(std::string_view source_uid, std::string_view ext) {
  // Doubled braces are fmt's escape for literal ones, so the placeholders survive for the renderer
  // to fill: "s1" and "png" give "/api/v1/map_sources/s1/tiles/{z}/{x}/{y}.png".
  return fmt::format("/api/v1/map_sources/{}/tiles/{{z}}/{{x}}/{{y}}.{}",
                     source_uid, ext);
}

Json buildBackgroundLayer() {
  return {{"id", utils::NewUniqueId()},
          {"type", "background"},
          {"layout", {{"visibility", "visible"}}},
          {"paint", {{"background-color", "rgba(0, 0, 0, 1)"}}}};
}

Json BuildRasterLayer(std::string_view source_uid, int min_zoom) {
  return {{"id", utils::NewUniqueId()},
          {"type", "raster"},
          {"source", source_uid},
          {"minzoom", min_zoom},
          {"paint", {{"raster-fade-duration", 0}}}};
}

Json BuildImageSource(std::string_view url, const Corners& corners) {
  return {{"type", "image"}, {"url", url}, {"coordinates", corners}};
}

Json BuildRasterSource(std::string_view source_uid, int min_zoom, int max_zoom,
                       const LngLatExtent& bounds) {
  // Json::array keeps "tiles" a list even though it holds a single template.
  return {{"type", "raster"},
          {"tileSize", kTileSize},
          {"minzoom", min_zoom},
          {"maxzoom", max_zoom},
          {"bounds", bounds},
          {"tiles", Json::array({TileUrlTemplate(source_uid, "png")})}};
}

Json BuildGeoJsonSource(std::string_view url) {
  return {{"type", "geojson"}, {"data", url}};
}

Json BuildVectorSource(std::string_view source_uid, int min_zoom,
                       int max_zoom) {
  return {{"type", "vector"},
          {"minzoom", min_zoom},
          {"maxzoom", max_zoom},
          {"tiles", Json::array({TileUrlTemplate(source_uid, "mvt")})}};
}

Json BuildBlockLayer(std::string_view source_uid, int min_zoom,
                     std::string_view source_layer) {
  // A pair such as {"get", "color"} becomes an array, not an object, because its elements are
  // strings and not key-value pairs; the renderer evaluates it for each feature.
  Json layer = {{"id", utils::NewUniqueId()},
                {"source", source_uid},
                {"type", "fill-extrusion"},
                {"minzoom", min_zoom},
                {"paint",
                 {{"fill-extrusion-color", {"get", "color"}},
                  {"fill-extrusion-height", {"get", "height"}},
                  {"fill-extrusion-base", {"get", "base_height"}},
                  {"fill-extrusion-opacity", 1}}}};
  PutSourceLayer(layer, source_layer);
  return layer;
}

Json BuildLabelLayer(std::string_view source_uid,
                     std::string_view source_layer) {
  // Unlike the block layer, this one sets no "minzoom", so it does not hold labels back at low
  // zooms.
  Json layer = {
      {"id", utils::NewUniqueId()},
      {"type", "symbol"},
      {"source", source_uid},
      {"layout",
       {{"text-field", {"get", "name"}},
        {"text-size", 30},
        {"text-anchor", "center"}}},
      {"paint",
       {{"text-halo-width", 2},
        {"text-halo-blur", 0.5},
        {"text-halo-color", "#000000"},
        {"text-color", "#ffffff"}}},
      {"filter", Json::array({"==", Json::array({"get", "type"}), "block"})}};
  PutSourceLayer(layer, source_layer);
  return layer;
}

Json ServedStyle(const Json& stored, std::string_view name, uint32_t id) {
  Json out = stored.is_object() ? stored : Json::object();
  // Assigned after the copy, so these values win over stored ones: a stored "version" of 1 is
  // served as 8.
  out["version"] = kStyleVersion;
  out["name"] = name;
  out["id"] = std::to_string(id);
  out["glyphs"] = kGlyphsUrl;
  return out;
}

}  // namespace vek::space_map
