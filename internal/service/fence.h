// The service interface of the fences. Implementations are registered
// through services.h and are thread-safe: the position pipeline calls
// QueryInFences for every tag position while REST handlers and the map-event
// handler change fences.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/fence/model/fence.h"

namespace vek {

class IFence {
 public:
  virtual ~IFence() = default;

  // Stores a fence and indexes it on its map; returns the new id. Its
  // outline passes geo::CheckOutline and its leave buffer must be finite and
  // at most geo::kMaxCoordinate metres before anything is stored: otherwise
  // kInvalidParameter with a message naming the fault. A database failure is
  // returned and nothing is indexed.
  virtual Result<fence::AddFenceOutput> AddFence(
      const Context& ctx, const fence::AddFenceInput& in) = 0;
  // kNotFound for a missing fence.
  virtual Status DeleteFence(const Context& ctx,
                             const fence::DeleteFenceInput& in) = 0;
  // Deletes every fence of the maps and drops the maps' indexes.
  virtual Status DeleteFenceByMapIds(
      const Context& ctx, const fence::DeleteFenceByMapIdsInput& in) = 0;
  // Loads the indexes of every map at start; failures are logged. An
  // enabled fence whose parameters fail the checks of AddFence (stored by an
  // earlier version) is left out of the index with an ERROR line naming it;
  // the others load.
  virtual void InitFenceManager() = 0;
  // No record and no error for a missing fence.
  virtual Result<fence::LoadFenceOutput> LoadFence(
      const Context& ctx, const fence::LoadFenceInput& in) = 0;
  // The enabled fences of the map that hold the device at `pos`, with the
  // leave buffer of the fences that held it at its previous query. A map
  // without index gives an empty list.
  virtual Result<fence::QueryInFencesOutput> QueryInFences(
      const Context& ctx, const fence::QueryInFencesInput& in) = 0;
  // kInternalError for a database failure.
  virtual Result<fence::SearchFenceOutput> SearchFence(
      const Context& ctx, const fence::SearchFenceInput& in) = 0;
  // Replaces a fence's name and parameters; its map never changes. The
  // checks of AddFence come first; then kNotFound for a missing fence.
  virtual Status UpdateFence(const Context& ctx,
                             const fence::UpdateFenceInput& in) = 0;
  // Creates an empty index for each new map and renames existing ones; the
  // map service's error is returned.
  virtual Status UpdateOrCreateFenceMap(
      const Context& ctx, const std::vector<uint32_t>& map_ids) = 0;
};

}  // namespace vek
