/*
 * Keeps fences in the table and mirrors the enabled ones into a per-map index that answers
 * position queries. A write first builds its index entry and its row, which rejects bad input
 * before the lock or the database is touched, then stores the row and updates the index under one
 * lock. Loads and searches read the table, while QueryInFences reads only the index.
 * InitFenceManager fills the index from the table, and UpdateOrCreateFenceMap adds or renames maps
 * later.
 */
#include "internal/fence/logic/fence.h"

#include <cmath>
#include <map>
#include <utility>

#include "common/core/log.h"
#include "common/geo/outline.h"
#include "common/utils/json/encode.h"
#include "common/utils/json/parse.h"
#include "internal/service/services.h"

namespace vek::fence {

namespace {

// The "properties" and "user_data" texts of a fence's parameters.
Result<dao::FenceRow> ToRow(uint32_t id, uint32_t map_id, const Param& p) {
  dao::FenceRow row{id, p.name, map_id, {}, {}};
  ASSIGN_OR_RETURN(row.properties, utils::EncodeStandard(Json(p.properties)));
  ASSIGN_OR_RETURN(row.user_data, utils::EncodeStandard(p.user_data));
  return row;
}

// `text` decoded into `out`; `out` is untouched when it does not decode.
template <typename T>
void DecodeInto(const std::string& text, T& out) {
  // Empty text keeps the defaults that `out` came with.
  if (text.empty()) return;
  auto j = utils::ParseJson(text);
  if (!j) return;
  try {
    // get builds the whole value before the assignment, so an exception halfway through cannot
    // leave `out` partly filled.
    out = j->get<T>();
  } catch (const Json::exception&) {
  }
}

// Changes the code but keeps the message and cause, so the database's own explanation survives.
Error SearchFailure(const Error& e) {
  return Error(Code::kInternalError, e.message, e.cause);
}

// The index entry of `f` once its outline and leave buffer passed the checks
// (53 naming the fault otherwise).
Result<std::shared_ptr<FenceData>> CheckedFenceData(const Fence& f) {
  // NaN compares false with everything and would slip past the size test alone, hence the separate
  // isfinite. Negative values within the limit pass here; NewFenceData replaces a buffer that is
  // not above kMinLeaveBuffer with 0.
  const double leave = f.param.properties.leave_buffer;
  if (!std::isfinite(leave) || std::fabs(leave) > geo::kMaxCoordinate) {
    return Error(Code::kInvalidParameter,
                 fmt::format("leaveBuffer must be a finite number of at most "
                             "{} m",
                             geo::kMaxCoordinate));
  }
  ASSIGN_OR_RETURN(geo::BgPolygon outline,
                   geo::CheckOutline(f.param.properties.bounds));
  return NewFenceData(f, std::move(outline));
}

}  // namespace

// The two texts are decoded independently, so unreadable user data does not cost the fence its
// properties.
Fence NewFence(const dao::FenceRow& row) {
  Fence f;
  f.id = row.id;
  f.map_id = row.map_id;
  f.param.name = row.name;
  DecodeInto(row.properties, f.param.properties);
  DecodeInto(row.user_data, f.param.user_data);
  return f;
}

sFence::sFence(std::shared_ptr<dao::FenceDao> dao) : dao_(std::move(dao)) {}

Result<dao::FenceRow> sFence::MustLoad(const Context& ctx, uint32_t id) {
  ASSIGN_OR_RETURN(std::optional<dao::FenceRow> row, dao_->ById(ctx, id));
  if (!row) return Error(Code::kNotFound);
  return std::move(*row);
}

Result<AddFenceOutput> sFence::AddFence(const Context& ctx,
                                        const AddFenceInput& in) {
  // The id is not known before the insert, so the entry is built with 0 and completed afterwards.
  ASSIGN_OR_RETURN(std::shared_ptr<FenceData> entry,
                   CheckedFenceData(Fence{0, in.map_id, in.param}));
  ASSIGN_OR_RETURN(dao::FenceRow row, ToRow(0, in.map_id, in.param));
  std::lock_guard lock(write_mu_);
  ASSIGN_OR_RETURN(uint32_t id, dao_->Insert(ctx, row));
  // Both copies need the new id: entry->id is the key in the index, and info.id is what queries
  // hand out. They must be set before the entry is shared with the index, whose readers use
  // entries without a lock.
  entry->id = id;
  entry->info.id = id;
  index_.AddOrUpdateFences(in.map_id, {std::move(entry)});
  return AddFenceOutput{id};
}

Status sFence::UpdateFence(const Context& ctx, const UpdateFenceInput& in) {
  // Map id 0 does no harm in the entry, because NewFenceData does not copy the map id; the index
  // gets it as a separate argument below.
  ASSIGN_OR_RETURN(FenceDataPtr entry,
                   CheckedFenceData(Fence{in.id, 0, in.param}));
  // The stored map id replaces 0 once the row is read.
  ASSIGN_OR_RETURN(dao::FenceRow row, ToRow(in.id, 0, in.param));
  std::lock_guard lock(write_mu_);
  // Read under the lock, so another write through this service cannot remove the fence between
  // this read and the update.
  ASSIGN_OR_RETURN(dao::FenceRow stored, MustLoad(ctx, in.id));
  row.map_id = stored.map_id;
  ASSIGN_OR_RETURN(int64_t changed, dao_->Update(ctx, row));
  if (changed == 0) return Error(Code::kNotFound);
  // A fence that is now disabled also goes through here: the index removes such an entry instead
  // of storing it.
  index_.AddOrUpdateFences(stored.map_id, {std::move(entry)});
  return OkStatus();
}

Status sFence::DeleteFence(const Context& ctx, const DeleteFenceInput& in) {
  std::lock_guard lock(write_mu_);
  // The row is read before it is deleted because the index needs its map id to find the entry.
  ASSIGN_OR_RETURN(dao::FenceRow stored, MustLoad(ctx, in.id));
  RETURN_IF_ERROR(dao_->Delete(ctx, in.id));
  index_.DeleteFence(stored.map_id, in.id);
  return OkStatus();
}

// Map ids {1,3} delete the rows of both maps, then drop the index of map 3 and only empty that of
// map 1. A repeated id changes nothing further.
Status sFence::DeleteFenceByMapIds(const Context& ctx,
                                   const DeleteFenceByMapIdsInput& in) {
  std::lock_guard lock(write_mu_);
  RETURN_IF_ERROR(dao_->DeleteByMapIds(ctx, in.map_ids));
  std::vector<uint32_t> dropped;
  bool reset_default = false;
  for (uint32_t id : in.map_ids) {
    if (id == kDefaultMapId) {
      reset_default = true;
    } else {
      dropped.push_back(id);
    }
  }
  index_.DeleteMaps(dropped);
  if (reset_default) index_.ResetMap(kDefaultMapId);
  return OkStatus();
}

Result<LoadFenceOutput> sFence::LoadFence(const Context& ctx,
                                          const LoadFenceInput& in) {
  ASSIGN_OR_RETURN(std::optional<dao::FenceRow> row, dao_->ById(ctx, in.id));
  LoadFenceOutput out;
  if (row) out.record = NewFence(*row);
  return out;
}

Result<QueryInFencesOutput> sFence::QueryInFences(
    const Context&, const QueryInFencesInput& in) {
  return index_.QueryInFences(in.uid, in.map_id, in.pos);
}

Result<SearchFenceOutput> sFence::SearchFence(const Context& ctx,
                                              const SearchFenceInput& in) {
  RETURN_IF_ERROR(in.page.Validate());
  dao::FenceFilter filter{in.ids, in.map_ids, in.query};
  // Without a positive page size the limit is 0, which the DAO takes as every row.
  const bool paged = in.page.page_size > 0;
  auto page = dao_->Search(ctx, filter, paged ? in.page.Limit() : 0,
                           paged ? in.page.Start() : 0);
  if (!page) {
    // Only database errors change their code; others, such as kInvalidParameter for too many ids,
    // reach the caller as they are.
    if (page.error().code == Code::kDbOperationError) {
      return SearchFailure(page.error());
    }
    return page.error();
  }
  SearchFenceOutput out;
  out.records.reserve(page->rows.size());
  for (const auto& row : page->rows) out.records.push_back(NewFence(row));
  out.page.total = page->total;
  return out;
}

void sFence::InitFenceManager() {
  const Context ctx;
  // The map service is called before write_mu_ is taken, because the lock must not be held across
  // another module.
  auto maps = service::SpaceMap().QueryMap(ctx, {});
  if (!maps) {
    VLOG_ERROR("fences manager init QueryMapDetail failed, err {}",
               maps.error());
    return;
  }
  std::lock_guard lock(write_mu_);
  // Maps without fences get an index as well, since a fence added later is indexed only if its map
  // is already known.
  for (const auto& m : maps->records) {
    index_.UpdateOrCreateMap(m.id, m.param.name);
  }
  // SearchFence does not take write_mu_, so calling it with the lock held cannot deadlock. Holding
  // the lock from here to the end keeps a concurrent write from being overwritten by older rows.
  auto all = SearchFence(ctx, SearchFenceInput{{}, {}, "", {0, 1, ""}});
  if (!all) {
    VLOG_ERROR("fences manager init QueryFences failed, err {}", all.error());
    return;
  }
  // Disabled fences are never indexed. A fence that an earlier version
  // stored without the checks of today is left out, so that no outline can
  // hold up the start.
  std::map<uint32_t, std::vector<FenceDataPtr>> by_map;
  for (const Fence& f : all->records) {
    if (!f.param.properties.enable || !index_.HasMap(f.map_id)) continue;
    auto entry = CheckedFenceData(f);
    if (!entry) {
      VLOG_ERROR("fence {} \"{}\" of map {} is not loaded: {}", f.id,
                 f.param.name, f.map_id, entry.error().message);
      continue;
    }
    // Entries are grouped because AddOrUpdateFences rebuilds the map's quadtree on each call: 100
    // fences on one map cost one rebuild instead of 100.
    by_map[f.map_id].push_back(std::move(*entry));
  }
  for (const auto& m : maps->records) {
    auto it = by_map.find(m.id);
    if (it != by_map.end()) index_.AddOrUpdateFences(m.id, it->second);
  }
}

// Indexes are created or renamed only for the maps the map service returns; an id it does not
// return is skipped without an error.
Status sFence::UpdateOrCreateFenceMap(const Context& ctx,
                                      const std::vector<uint32_t>& map_ids) {
  // No ids would read every map.
  if (map_ids.empty()) return OkStatus();
  ASSIGN_OR_RETURN(space_map::QuerySpaceMapOutput maps,
                   service::SpaceMap().QueryMap(ctx, {map_ids, {}}));
  std::lock_guard lock(write_mu_);
  for (const auto& m : maps.records) {
    index_.UpdateOrCreateMap(m.id, m.param.name);
  }
  return OkStatus();
}

// The index starts empty; stored fences appear in queries only after InitFenceManager has run.
std::shared_ptr<sFence> NewFenceService(std::shared_ptr<db::Connection> conn) {
  return std::make_shared<sFence>(std::make_shared<dao::FenceDao>(conn));
}

}  // namespace vek::fence
