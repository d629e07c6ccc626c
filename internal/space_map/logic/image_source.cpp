#include "internal/space_map/logic/image_source.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/geo/mercator.h"
#include "internal/space_map/logic/image/codec.h"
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
  if (it == properties.end() || !it->is_array() || it->empty()) {
    return std::nullopt;
  }
  image::Corners corners;
  for (const Json& point : *it) {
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

}  // namespace

Result<PreProcessedImage> preProcessImageSource(
    const Context&, const SpaceMapSourceWithFile& source, size_t min_corners) {
  ASSIGN_OR_RETURN(std::string bytes, ReadUploadedFile(source, "image"));
  ASSIGN_OR_RETURN(image::Picture picture, image::Decode(bytes));
  bytes = std::string();  // the file's bytes are not needed any more
  ASSIGN_OR_RETURN(auto given,
                   ReadCoordinates(source.source.properties, min_corners));
  PreProcessedImage out{std::move(picture), {}};
  if (given) {
    out.corners = std::move(*given);
  } else {
    const auto c = geo::CalImageCoordinates(kReferenceLng, kReferenceLat,
                                            out.picture.width() / 100.0,
                                            out.picture.height() / 100.0);
    out.corners.assign(c.begin(), c.end());
  }
  return out;
}

Result<ProcessedImageSource> processImageSource(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view resource_url) {
  ASSIGN_OR_RETURN(PreProcessedImage pre,
                   preProcessImageSource(ctx, source, 2));
  pre.picture.Release();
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
    const Context& ctx, const SpaceMapSourceWithFile& source) {
  ASSIGN_OR_RETURN(PreProcessedImage pre,
                   preProcessImageSource(ctx, source, 3));
  ASSIGN_OR_RETURN(image::Warped warped,
                   image::translateImg(std::move(pre.picture), pre.corners));
  ASSIGN_OR_RETURN(
      image::RasterImage raster,
      image::NewRasterImage(std::move(warped.picture), warped.corners));
  ProcessedImageSource out;
  const geo::Extent extent = raster.Extent;
  out.source.Extent = extent;
  const int min_zoom = raster.MinZoom, max_zoom = raster.MaxZoom;
  ASSIGN_OR_RETURN(out.source.Tiles,
                   image::splitRasterImage(std::move(raster)));
  out.source.Properties = SourceProperties(
      source, BuildRasterSource(source.source.uid, min_zoom, max_zoom, extent));
  out.layers.push_back(BuildRasterLayer(source.source.uid, min_zoom));
  return out;
}

}  // namespace vek::space_map
