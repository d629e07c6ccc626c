// What every map-source handler returns (image, raster, GeoJSON and vector
// sources alike), and the helpers they share to read the uploaded file and
// to start the source's properties. The map service dispatches a file to
// one handler by its extension and size and stores the outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"
#include "common/geo/geometry.h"
#include "common/utils/executor/admission.h"
#include "internal/space_map/model/properties.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

// The outcome of one processed source: its properties (Style = the style
// document's source object, Data = {"resKey"} for a small GeoJSON file and
// absent otherwise, Param = the source's own properties), its tiles (none for
// the small handlers) and its extent. The extent is absent only for a small
// GeoJSON file without any coordinate: the map service then takes the map's
// placement from its other sources or its corner lists.
struct ProcessedSource {
  space_map::Properties Properties;
  std::vector<SpaceMapSourceTile> Tiles;
  std::optional<geo::Extent> Extent;
  // Holds the tiles' bytes in the decoding budget until they are written
  // (image sources; null otherwise).
  std::shared_ptr<const utils::Admission> admission;
};

// A processed source and the style layers it adds, in drawing order.
struct ProcessedMapSource {
  ProcessedSource source;
  std::vector<Json> layers;
};

// The whole uploaded file of the source. Errors: kInvalidParameter "missing
// <kind> file" when the source has none; kInternalError "read <kind> file
// failed" (cause: the file name) when the stream cannot be read.
Result<std::string> ReadUploadedFile(const SpaceMapSourceWithFile& source,
                                     std::string_view kind);

// Properties with Style = `style` and Param = the source's own properties
// (an empty object when they are not an object).
Properties SourceProperties(const SpaceMapSourceWithFile& source, Json style);

}  // namespace vek::space_map
