// The service interface of the location configuration and position
// processing. Implementations are registered through services.h and are
// thread-safe. The location issues add their operations here as they build
// them, each with its records in internal/location/model (those that carry
// the device service's records in location_device.h).
#pragma once

#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "internal/location/model/device_offline.h"
#include "internal/location/model/feature.h"
#include "internal/location/model/map_device.h"
#include "internal/service/location_device.h"

// X(name, input record, output record) for the map-feature and map-device
// operations of ILocation except SearchFeature (which returns its records
// also with an error), in the order of the interface; records are of
// vek::location.
//
// Errors: code 53 with the operation's own message for refused input ("map
// not exist", "part device not found", "device %s not support add link",
// "link is not linked to self", "device coordinates length error"; the
// code's text for the refused feature batches); code 50 wrapping a database
// failure where the operation says so; otherwise the database and service
// errors as they come. A failure stops an operation where it is: rows placed
// and links changed before it stay.
#define VEK_ILOCATION_OPERATIONS(X)                                         \
  X(AddFeature, AddMapFeatureInput, AddMapFeatureOutput)                    \
  X(BatchAddFeature, BatchAddMapFeatureInput, BatchAddMapFeatureOutput)     \
  X(BatchDeleteFeature, BatchDeleteMapFeatureInput,                         \
    BatchDeleteMapFeatureOutput)                                            \
  X(BatchUpdateFeature, BatchUpdateMapFeatureInput,                         \
    BatchUpdateMapFeatureOutput)                                            \
  X(BatchUpsetDevices, BatchUpsetMapDeviceInput, BatchUpsetMapDeviceOutput) \
  X(DeleteFeature, DeleteMapFeatureInput, DeleteMapFeatureOutput)           \
  X(DeleteLinks, DeleteMapDeviceLinksInput, DeleteMapDeviceLinksOutput)     \
  X(LoadFeature, LoadMapFeatureInput, LoadMapFeatureOutput)                 \
  X(Query, QueryMapDeviceInput, QueryMapDeviceOutput)                       \
  X(QueryCoordinate, QueryMapDeviceCoordinateInput,                         \
    QueryMapDeviceCoordinateOutput)                                         \
  X(Remove, RemoveMapDeviceInput, RemoveMapDeviceOutput)                    \
  X(Search, SearchMapDeviceInput, SearchMapDeviceOutput)                    \
  X(Update, UpdateMapDeviceInput, UpdateMapDeviceOutput)                    \
  X(UpdateCoordinate, UpdateMapDeviceCoordinateInput,                       \
    UpdateMapDeviceCoordinateOutput)                                        \
  X(UpdateFeature, UpdateMapFeatureInput, UpdateMapFeatureOutput)           \
  X(UpdateLinksForDevice, UpdateLinksForMapDeviceInput,                     \
    UpdateLinksForMapDeviceOutput)                                          \
  X(UpsetLinks, UpsetMapDeviceLinksInput, UpsetMapDeviceLinksOutput)

namespace vek {

class ILocation {
 public:
  virtual ~ILocation() = default;

#define VEK_ILOCATION_DECLARE(Op, In, Out)             \
  virtual Result<location::Out> Op(const Context& ctx, \
                                   const location::In& in) = 0;
  VEK_ILOCATION_OPERATIONS(VEK_ILOCATION_DECLARE)
#undef VEK_ILOCATION_DECLARE

  // The features of the given maps (all maps when none), of one type when
  // given, in row order. A search of exactly one map deletes its surplus
  // "map" features (all but the first); `out` still holds every row read,
  // and a failed clean-up is returned beside them. A failed read leaves
  // `out` empty and is returned unchanged.
  virtual Status SearchFeature(const Context& ctx,
                               const location::SearchMapFeatureInput& in,
                               location::SearchMapFeatureOutput& out) = 0;

  // Clears the wall-matching state of a tag or beacon tag that went offline;
  // other kinds and unknown uids are ignored. Never fails.
  virtual Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context& ctx, const location::ProcessDeviceOfflineInput& in) = 0;
  // Post-processes one "Pos" event {"uid", "name": "Pos", "data"} of a tag
  // and fans it out (websocket, open API, position recorder). Runs on the
  // caller's task and returns when the pipeline has run, without waiting for
  // the receivers of the fan-out. The event is only read; an implementation
  // that keeps it copies it.
  virtual void ProcessPosEvent(const Context& ctx, const Json& event) = 0;
};

}  // namespace vek
