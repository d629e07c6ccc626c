/*
 * Answers map reads in tests from a plain list of entries, each a map with its sources, scanned
 * from front to back. A test fills the list with PutMap, runs the code under test against the
 * ISpaceMap interface, then reads the names of the operations back with Calls. The operations
 * without an answer go through one helper that records the name and gives the error. The list and
 * the call log share one mutex, and answers are copies, so a caller can keep them after the lock
 * is released.
 */
#include "internal/service/testing/fake_space_map.h"

#include <algorithm>
#include <memory>

namespace vek::testing {

using space_map::AddOrUpdateSpaceMapInput;
using space_map::AddSpaceBuildingInput;
using space_map::DeleteSpaceBuildingInput;
using space_map::DeleteSpaceMapInput;
using space_map::kDefaultMapId;
using space_map::LoadCacheMapByAreaIdInput;
using space_map::LoadCacheMapByAreaIdOutput;
using space_map::LoadSpaceBuildingInput;
using space_map::LoadSpaceBuildingOutput;
using space_map::LoadSpaceMapInput;
using space_map::LoadSpaceMapOutput;
using space_map::LoadSpaceMapSource;
using space_map::LoadSpaceMapSourceTileInput;
using space_map::LoadSpaceMapSourceTileOutput;
using space_map::LoadSpaceMapStyleInput;
using space_map::LoadSpaceMapStyleOutput;
using space_map::QuerySpaceMapInput;
using space_map::QuerySpaceMapOutput;
using space_map::SearchSpaceBuildingsInput;
using space_map::SearchSpaceBuildingsOutput;
using space_map::SpaceMapDetail;
using space_map::SpaceMapWithParam;
using space_map::UpdateSpaceBuildingInput;

// A replaced map keeps its place in the list, and a new one goes to the end. The place matters:
// QueryMap answers in this order, and LoadCacheMapByAreaId takes the first match.
void FakeSpaceMap::PutMap(SpaceMapWithParam map,
                          std::vector<LoadSpaceMapSource> sources) {
  std::lock_guard lock(mu_);
  for (auto& e : maps_) {
    if (e.map.id == map.id) {
      e = {std::move(map), std::move(sources)};
      return;
    }
  }
  maps_.push_back({std::move(map), std::move(sources)});
}

std::vector<std::string> FakeSpaceMap::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Takes mu_ itself, and std::mutex is not recursive, so an operation must not hold the lock when
// it calls this. The returned Error converts to either Status or Result at the call site.
Error FakeSpaceMap::Unimplemented(const char* op) {
  std::lock_guard lock(mu_);
  calls_.emplace_back(op);
  return Error(Code::kNotImplemented);
}

Status FakeSpaceMap::AddOrUpdate(const Context&,
                                 const AddOrUpdateSpaceMapInput&) {
  return Unimplemented("AddOrUpdate");
}
Status FakeSpaceMap::AddSpaceBuilding(const Context&,
                                      const AddSpaceBuildingInput&) {
  return Unimplemented("AddSpaceBuilding");
}
Status FakeSpaceMap::Delete(const Context&, const DeleteSpaceBuildingInput&) {
  return Unimplemented("Delete");
}
Status FakeSpaceMap::DeleteMap(const Context&, const DeleteSpaceMapInput&) {
  return Unimplemented("DeleteMap");
}
Result<LoadSpaceBuildingOutput> FakeSpaceMap::Load(
    const Context&, const LoadSpaceBuildingInput&) {
  return Unimplemented("Load");
}

Result<LoadCacheMapByAreaIdOutput> FakeSpaceMap::LoadCacheMapByAreaId(
    const Context&, const LoadCacheMapByAreaIdInput& in) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("LoadCacheMapByAreaId");
  for (const auto& e : maps_) {
    if (e.map.param.area_id == in.area_id) {
      return LoadCacheMapByAreaIdOutput{
          std::make_shared<const space_map::SpaceMapWithParam>(e.map)};
    }
  }
  // A miss is a success with a default-constructed map, not a null pointer, so callers may read
  // record->id without a check.
  return LoadCacheMapByAreaIdOutput{
      std::make_shared<const space_map::SpaceMapWithParam>()};
}

Result<LoadSpaceMapOutput> FakeSpaceMap::LoadMap(const Context&,
                                                 const LoadSpaceMapInput& in) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("LoadMap");
  for (const auto& e : maps_) {
    // Id 0 never matches, even if a map with id 0 was put in; it ends in the error below.
    if (e.map.id == in.id && in.id != 0) {
      return LoadSpaceMapOutput{
          SpaceMapDetail{e.map.id, e.map.param, e.sources}};
    }
  }
  // Checked after the scan, so a default map that was put in is found above with its details.
  // Without one the answer is a success with an empty record.
  if (in.id == kDefaultMapId) return LoadSpaceMapOutput{};
  return Error(Code::kInvalidParameter, "map not found");
}

Result<LoadSpaceMapSourceTileOutput> FakeSpaceMap::LoadSourceTile(
    const Context&, const LoadSpaceMapSourceTileInput&) {
  return Unimplemented("LoadSourceTile");
}
Result<LoadSpaceMapStyleOutput> FakeSpaceMap::LoadStyle(
    const Context&, const LoadSpaceMapStyleInput&) {
  return Unimplemented("LoadStyle");
}

Result<QuerySpaceMapOutput> FakeSpaceMap::QueryMap(
    const Context&, const QuerySpaceMapInput& in) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("QueryMap");
  QuerySpaceMapOutput out;
  for (const auto& e : maps_) {
    // An empty filter list lets every map through; when both lists are given a map must pass both.
    // The result follows the order of the maps, not of in.ids, and unknown ids are skipped without
    // an error.
    if (!in.ids.empty() &&
        std::find(in.ids.begin(), in.ids.end(), e.map.id) == in.ids.end()) {
      continue;
    }
    if (!in.uids.empty() &&
        std::find(in.uids.begin(), in.uids.end(), e.map.uid) == in.uids.end()) {
      continue;
    }
    out.records.push_back(e.map);
  }
  return out;
}

Result<SearchSpaceBuildingsOutput> FakeSpaceMap::Search(
    const Context&, const SearchSpaceBuildingsInput&) {
  return Unimplemented("Search");
}
Status FakeSpaceMap::UpdateDefaultMap(const Context&) {
  return Unimplemented("UpdateDefaultMap");
}
Status FakeSpaceMap::UpdateSpaceBuilding(const Context&,
                                         const UpdateSpaceBuildingInput&) {
  return Unimplemented("UpdateSpaceBuilding");
}

}  // namespace vek::testing
