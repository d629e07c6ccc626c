// One map source of a save: its file stored through the resource service (or
// reopened when the source is kept by uid), then handed to the handler of its
// kind and size, which returns the source's style entries, tiles and extent.
//
// Handlers plug in through SourceHandlers: one per kind (image, GeoJSON) and
// size (a file below kTileThreshold is loaded whole by the browser, a larger
// one is cut into tiles). A kind whose handler is not set is refused like an
// unknown extension.
//
// Thread-safe: the handlers must be.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/geo/geometry.h"
#include "internal/space_map/logic/processed_source.h"
#include "internal/space_map/model/properties.h"
#include "internal/space_map/model/space_map.h"

namespace vek::space_map {

// Files of this many bytes or more are cut into tiles.
inline constexpr int64_t kTileThreshold = 1 << 20;

// Processes one source whose file is open (`source.file` is set and
// `source.source.uid` is its uid); `res_key` is the resource key of the stored
// file and `url` serves it.
using SourceHandler = std::function<Result<ProcessedMapSource>(
    const Context& ctx, const SpaceMapSourceWithFile& source,
    std::string_view res_key, std::string_view url)>;

struct SourceHandlers {
  SourceHandler image;    // jpg, jpeg, png below kTileThreshold
  SourceHandler raster;   // jpg, jpeg, png of kTileThreshold bytes or more
  SourceHandler geojson;  // geojson below kTileThreshold
  SourceHandler vector;   // geojson of kTileThreshold bytes or more
};

// The handlers of the source kinds this build has.
SourceHandlers DefaultSourceHandlers();

// A processed source under its uid.
struct SourceResult {
  std::string uid;
  ProcessedMapSource processed;
  // The resource key of the file this call stored; empty for a kept source.
  std::string uploaded;
};

// True for 1 to 64 characters of [A-Za-z0-9_-]: a source uid becomes a JSON
// key, a tile key and part of the tile URL.
bool IsValidSourceUid(std::string_view uid);

// Processes one source of a save; `doc` is the stored document of the map
// (its "data"."sources" names the files of kept sources).
//  - a uid not valid, or neither uid nor file: kInvalidParameter;
//  - with a file: it is stored through IResource::Upload (a failure is
//    kInternalError, the store's message dropped) and a source without uid
//    gets a new one;
//  - without a file: "data"."sources".<uid>."resKey" names the stored file
//    (empty: kInvalidParameter), reopened through IResource::Load (a failure
//    or a record without file: kInternalError; no record:
//    kInvalidParameter), its name and size read from the disk (a failure:
//    kInternalError);
//  - the lower-cased extension picks the handler: kNotSupported for another
//    than jpg, jpeg, png, geojson, or a kind without handler (a new file is
//    refused so before it is stored);
//  - the handler's error is returned, and the file this call stored is
//    removed again (RemoveUploads); on success "resKey" is added to the
//    source's data document.
// A full upload folder is IResource::Upload's kOperationFailed, unchanged.
Result<SourceResult> processSource(const Context& ctx,
                                   const SourceHandlers& handlers,
                                   const Properties& doc,
                                   SpaceMapSourceWithFile source);

// Takes back the stored files of a refused save through IResource::Remove;
// a failure is logged at WARN.
void RemoveUploads(const Context& ctx, const std::vector<std::string>& keys);

}  // namespace vek::space_map
