// An IFence for tests of the position pipeline: QueryInFences answers the
// list scripted for the (uid, map id) pair (empty when none) and records
// every query; every other operation answers kNotImplemented.
//
// Thread-safe: mu_ guards every member.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/fence.h"

namespace vek::testing {

class FakeFence : public IFence {
 public:
  // The answer of every later query of `uid` on `map_id`.
  void Script(const std::string& uid, uint32_t map_id,
              std::vector<fence::InFence> fences);
  // Copies of the queries, in order.
  std::vector<fence::QueryInFencesInput> Queries() const;

  Result<fence::AddFenceOutput> AddFence(
      const Context& ctx, const fence::AddFenceInput& in) override;
  Status DeleteFence(const Context& ctx,
                     const fence::DeleteFenceInput& in) override;
  Status DeleteFenceByMapIds(
      const Context& ctx, const fence::DeleteFenceByMapIdsInput& in) override;
  void InitFenceManager() override {}
  Result<fence::LoadFenceOutput> LoadFence(
      const Context& ctx, const fence::LoadFenceInput& in) override;
  Result<fence::QueryInFencesOutput> QueryInFences(
      const Context& ctx, const fence::QueryInFencesInput& in) override;
  Result<fence::SearchFenceOutput> SearchFence(
      const Context& ctx, const fence::SearchFenceInput& in) override;
  Status UpdateFence(const Context& ctx,
                     const fence::UpdateFenceInput& in) override;
  Status UpdateOrCreateFenceMap(const Context& ctx,
                                const std::vector<uint32_t>& map_ids) override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, uint32_t>, std::vector<fence::InFence>>
      scripts_;
  std::vector<fence::QueryInFencesInput> queries_;
};

}  // namespace vek::testing
