/*
 * Serves scripted fence lists to the code under test and keeps a history of its queries. Script
 * fills a map keyed by uid and map id, QueryInFences looks the pair up there, and both share mu_
 * with the history. The remaining operations that return a status or result fail without touching
 * that state.
 */
#include "internal/service/testing/fake_fence.h"

namespace vek::testing {

void FakeFence::Script(const std::string& uid, uint32_t map_id,
                       std::vector<fence::InFence> fences) {
  std::lock_guard lock(mu_);
  // Scripting the same pair again replaces its earlier list.
  scripts_[{uid, map_id}] = std::move(fences);
}

std::vector<fence::QueryInFencesInput> FakeFence::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

Result<fence::AddFenceOutput> FakeFence::AddFence(const Context&,
                                                  const fence::AddFenceInput&) {
  return Error(Code::kNotImplemented);
}
Status FakeFence::DeleteFence(const Context&, const fence::DeleteFenceInput&) {
  return Error(Code::kNotImplemented);
}
Status FakeFence::DeleteFenceByMapIds(const Context&,
                                      const fence::DeleteFenceByMapIdsInput&) {
  return Error(Code::kNotImplemented);
}
Result<fence::LoadFenceOutput> FakeFence::LoadFence(
    const Context&, const fence::LoadFenceInput&) {
  return Error(Code::kNotImplemented);
}

Result<fence::QueryInFencesOutput> FakeFence::QueryInFences(
    const Context&, const fence::QueryInFencesInput& in) {
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so queries for pairs without a script show up in Queries() too.
  queries_.push_back(in);
  fence::QueryInFencesOutput out;
  auto it = scripts_.find({in.uid, in.map_id});
  if (it != scripts_.end()) {
    // The answer holds its own copy of the list, so a later Script call does not change fences
    // already handed out.
    out.fences =
        std::make_shared<const std::vector<fence::InFence>>(it->second);
  }
  return out;
}

Result<fence::SearchFenceOutput> FakeFence::SearchFence(
    const Context&, const fence::SearchFenceInput&) {
  return Error(Code::kNotImplemented);
}
Status FakeFence::UpdateFence(const Context&, const fence::UpdateFenceInput&) {
  return Error(Code::kNotImplemented);
}
Status FakeFence::UpdateOrCreateFenceMap(const Context&,
                                         const std::vector<uint32_t>&) {
  return Error(Code::kNotImplemented);
}

}  // namespace vek::testing
