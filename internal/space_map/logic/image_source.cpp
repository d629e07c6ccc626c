/*
 * Turns an uploaded JPEG or PNG and its optional corner points into a map source with one raster
 * layer, either drawn whole or cut into a tile pyramid. Both handlers read the file, then the
 * header and corners, and ask the gate for memory only after that, so an unreadable header or a
 * short corner list costs no admission. Pixels are decoded once the gate has admitted the job. The
 * small path gives pixels and admission back before it builds the style; the large path shrinks
 * its admission to the tiles' bytes and hands it on with the result.
 */
#include "internal/space_map/logic/image_source.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/geo/mercator.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/cost.h"
#include "internal/space_map/model/reference_point.h"
#include "internal/space_map/model/style.h"

namespace vek::space_map {
namespace {

Error InvalidCoordinates(std::string cause) {
  return Error(Code::kInvalidParameter, "invalid image coordinates",
               std::move(cause));
}

// The "coordinates" of the source's properties: none when there is no
// non-empty list; every element must start with two finite numbers.
Result<std::optional<image::Corners>> ReadCoordinates(const Json& properties,
                                                      size_t min_corners) {
  if (!properties.is_object()) return std::nullopt;
  auto it = properties.find("coordinates");
  // A missing key, a value of another type and an empty list all count as no corners given, so
  // Place computes them; only a non-empty list has to meet the rules below.
  if (it == properties.end() || !it->is_array() || it->empty()) {
    return std::nullopt;
  }
  image::Corners corners;
  for (const Json& point : *it) {
    // The size is tested before the indexing. Numbers after the second are ignored, so [1, 2, 9]
    // is read as (1, 2).
    if (!point.is_array() || point.size() < 2 || !point[0].is_number() ||
        !point[1].is_number()) {
      return InvalidCoordinates("a corner is not a list of two numbers");
    }
    const double lng = point[0].get<double>(), lat = point[1].get<double>();
    if (!std::isfinite(lng) || !std::isfinite(lat)) {
      return InvalidCoordinates("a corner is not finite");
    }
    corners.push_back({lng, lat});
  }
  // Counted after the loop, so a malformed corner is reported ahead of a list that is too short.
  // Extra corners are kept.
  if (corners.size() < min_corners) {
    return InvalidCoordinates(
        fmt::format("{} corner points, need {}", corners.size(), min_corners));
  }
  return corners;
}

geo::Extent ExtentOf(const image::Corners& corners) {
  std::vector<geo::Point> points;
  for (const auto& c : corners) points.push_back({c[0], c[1]});
  return geo::CalExtent(points).value_or(geo::Extent{});
}

// The picture's header and its corners, read before any pixel is decoded.
struct Placement {
  image::ImageHeader header;
  image::Corners corners;
};

Result<Placement> Place(const SpaceMapSourceWithFile& source,
                        std::string_view bytes, size_t min_corners) {
  ASSIGN_OR_RETURN(image::ImageHeader header, image::ReadImageHeader(bytes));
  ASSIGN_OR_RETURN(auto given,
                   ReadCoordinates(source.source.properties, min_corners));
  Placement out{header, {}};
  if (given) {
    out.corners = std::move(*given);
  } else {
    // Dividing by 100 turns pixels into metres: a 2000 x 1000 picture covers 20 x 10 metres. The
    // header's size is enough for this, so no pixel is needed yet.
    const auto c = geo::CalImageCoordinates(
        kReferenceLng, kReferenceLat, static_cast<double>(header.width) / 100.0,
        static_cast<double>(header.height) / 100.0);
    out.corners.assign(c.begin(), c.end());
  }
  return out;
}

int64_t TileBytes(const std::vector<SpaceMapSourceTile>& tiles) {
  int64_t total = 0;
  for (const auto& t : tiles) total += static_cast<int64_t>(t.Data.size());
  return total;
}

}  // namespace

Result<PreProcessedImage> preProcessImageSource(
    const Context&, const SpaceMapSourceWithFile& source, size_t min_corners,
    utils::AdmissionGate& gate) {
  ASSIGN_OR_RETURN(std::string bytes, ReadUploadedFile(source, "image"));
  ASSIGN_OR_RETURN(Placement place, Place(source, bytes, min_corners));
  // The admission is taken before Decode allocates the pixels. If Decode fails, the local
  // admission is destroyed on return and its bytes go back to the gate.
  ASSIGN_OR_RETURN(utils::Admission admission,
                   gate.Acquire(image::DecodeJobBytes(place.header.width,
                                                      place.header.height),
                                "image"));
  ASSIGN_OR_RETURN(image::Picture picture, image::Decode(bytes));
  return PreProcessedImage{std::move(picture), std::move(place.corners),
                           std::move(admission)};
}

Result<ProcessedImageSource> processImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_url, utils::AdmissionGate& gate) {
  ASSIGN_OR_RETURN(PreProcessedImage pre,
                   preProcessImageSource(ctx, source, 2, gate));
  // The picture is decoded only to prove that it decodes.
  pre.picture.Release();
  // Released after the pixels: in the other order the gate could admit another job while this
  // picture still fills its memory.
  pre.admission.Release();
  ProcessedImageSource out;
  const geo::Extent extent = ExtentOf(pre.corners);
  out.source.Extent = extent;
  const int min_zoom = geo::calMinZoom(extent);
  Corners corners;
  for (const auto& c : pre.corners) corners.push_back({c[0], c[1]});
  out.source.Properties =
      SourceProperties(source, BuildImageSource(resource_url, corners));
  out.layers.push_back(BuildRasterLayer(source.source.uid, min_zoom));
  return out;
}

Result<ProcessedImageSource> processRasterSource(
    const Context&, const SpaceMapSourceWithFile& source,
    utils::AdmissionGate& gate) {
  ASSIGN_OR_RETURN(std::string bytes, ReadUploadedFile(source, "image"));
  ASSIGN_OR_RETURN(Placement place, Place(source, bytes, 3));
  // The corners enter the cost because a turned picture warps into a larger one: 400 x 200 pixels
  // turned by 45 degrees become 425 x 425.
  ASSIGN_OR_RETURN(const int64_t cost,
                   image::RasterJobBytes(place.header.width,
                                         place.header.height, place.corners));
  ASSIGN_OR_RETURN(utils::Admission admission, gate.Acquire(cost, "image"));
  ASSIGN_OR_RETURN(image::Picture picture, image::Decode(bytes));
  bytes = std::string();  // the file's bytes are not needed any more
  ASSIGN_OR_RETURN(image::Warped warped,
                   image::translateImg(std::move(picture), place.corners));
  ASSIGN_OR_RETURN(
      image::RasterImage raster,
      image::NewRasterImage(std::move(warped.picture), warped.corners));
  ProcessedImageSource out;
  // Extent and zooms are copied out here because splitRasterImage takes raster by move below.
  const geo::Extent extent = raster.Extent;
  out.source.Extent = extent;
  const int min_zoom = raster.MinZoom, max_zoom = raster.MaxZoom;
  ASSIGN_OR_RETURN(out.source.Tiles,
                   image::splitRasterImage(std::move(raster)));
  // The tiles stay held until the map service has written them.
  admission.Retain(TileBytes(out.source.Tiles));
  // From here the result owns the admission; the tiles' bytes return to the gate when its last
  // holder lets go.
  out.source.admission =
      std::make_shared<utils::Admission>(std::move(admission));
  out.source.Properties = SourceProperties(
      source, BuildRasterSource(source.source.uid, min_zoom, max_zoom, extent));
  out.layers.push_back(BuildRasterLayer(source.source.uid, min_zoom));
  return out;
}

}  // namespace vek::space_map
