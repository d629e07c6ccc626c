// sFence: the fences. It keeps them in the table "fence" and keeps the
// in-memory index of every map (FenceIndex) in step with the table: each
// write goes to the table first and reaches the index only when it
// succeeded. The map service is reached through the registry (QueryMap) to
// create and rename the maps' indexes.
//
// A fence written on a map without index is stored but not indexed until
// the next start. Deleting the fences of map 1 (its reset) keeps an empty
// index for map 1, since map 1 always exists.
//
// A write checks the outline and builds the fence's index entry before it
// takes `write_mu_`, so the lock covers only the table write and the index
// update (whose cost the outline budgets of common/geo/outline.h bound).
//
// Thread-safe. `write_mu_` serialises the writes (table write and index
// update as one step, so that concurrent writes of one fence cannot leave the
// index other than the table); it is never held while another module is
// called. Queries take no lock of the service: only the index's own.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/db/connection.h"
#include "internal/fence/dao/fence_dao.h"
#include "internal/fence/logic/fence_index.h"
#include "internal/service/fence.h"

namespace vek::fence {

// The map that always exists: its deletion is a reset.
inline constexpr uint32_t kDefaultMapId = 1;

// The fence of a stored row (`newFence`): "properties" and "user_data" are
// decoded when not empty; a text that does not decode is ignored (the fence
// then has empty, so disabled, parameters, or no user data).
Fence NewFence(const dao::FenceRow& row);

class sFence final : public IFence {  // NOLINT(readability-identifier-naming)
 public:
  explicit sFence(std::shared_ptr<dao::FenceDao> dao);

  Result<AddFenceOutput> AddFence(const Context& ctx,
                                  const AddFenceInput& in) override;
  Status DeleteFence(const Context& ctx, const DeleteFenceInput& in) override;
  Status DeleteFenceByMapIds(const Context& ctx,
                             const DeleteFenceByMapIdsInput& in) override;
  void InitFenceManager() override;
  Result<LoadFenceOutput> LoadFence(const Context& ctx,
                                    const LoadFenceInput& in) override;
  Result<QueryInFencesOutput> QueryInFences(
      const Context& ctx, const QueryInFencesInput& in) override;
  Result<SearchFenceOutput> SearchFence(const Context& ctx,
                                        const SearchFenceInput& in) override;
  Status UpdateFence(const Context& ctx, const UpdateFenceInput& in) override;
  Status UpdateOrCreateFenceMap(const Context& ctx,
                                const std::vector<uint32_t>& map_ids) override;

  // The index, for tests.
  const FenceIndex& index() const { return index_; }

 private:
  // The stored row of `id`: kNotFound when there is none.
  Result<dao::FenceRow> MustLoad(const Context& ctx, uint32_t id);

  std::shared_ptr<dao::FenceDao> dao_;
  std::mutex write_mu_;  // serialises writes; see the file comment
  FenceIndex index_;
};

// The service over the shared connection.
std::shared_ptr<sFence> NewFenceService(std::shared_ptr<db::Connection> conn);

}  // namespace vek::fence
