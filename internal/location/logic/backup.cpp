// The configuration backups of the maps: the due-time queue in the memory
// store, the backup of one map, the restore and the listing.
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/core/log.h"
#include "common/db/write.h"
#include "common/utils/json/parse.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/location.h"
#include "internal/service/services.h"

namespace vek::location {

namespace {

namespace im = iot::model;

// Member: the map id as decimal text; score: when its backup is due, Unix
// milliseconds.
constexpr char kBackupQueue[] = "map_location_backup";
constexpr int64_t kBackupDelayMs = 10000;
constexpr int64_t kRetryDelayMs = 3000;

bool Empty(const Json& j) {
  return j.is_null() || ((j.is_object() || j.is_array()) && j.empty());
}

void PutIfNotEmpty(Json& j, const char* key, const Json& v) {
  if (!Empty(v)) j[key] = v;
}

// A queue member as a map id; one that does not parse is map 0.
uint32_t MapIdOf(const std::string& member) {
  uint32_t id = 0;
  const char* end = member.data() + member.size();
  auto [p, ec] = std::from_chars(member.data(), end, id);
  return ec == std::errc() && p == end ? id : 0;
}

// A local "YYYY-MM-DD HH:MM:SS" time as Unix seconds; 0 when it does not
// read.
int64_t UnixOfLocal(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

using detail::ListMember;
using detail::Member;

std::string TextOf(const Json& j, const char* key) {
  const Json& m = Member(j, key);
  return m.is_null() ? "" : Var(m).String();
}

// The parts of a backup document, each read leniently: a member of the
// wrong type reads as empty; an element that is not an object, a device
// without uid and a link without both ends are passed over.
struct BackupParts {
  std::vector<UpsetMapdevice> devices;
  std::map<std::string, DeviceCoordinate> coordinates;
  std::vector<im::Link> links;
  std::vector<MapFeatureParam> features;
};

BackupParts PartsOf(const Json& doc) {
  BackupParts parts;
  for (const Json& d : ListMember(doc, "devices")) {
    std::string uid = TextOf(d, "deviceUid");
    if (uid.empty()) continue;
    parts.devices.push_back({std::move(uid), Member(d, "properties")});
  }
  if (auto it = doc.find("coordinates"); it != doc.end() && it->is_object()) {
    for (const auto& [uid, c] : it->items()) {
      DeviceCoordinate coord;
      from_json(c, coord);
      parts.coordinates[uid] = std::move(coord);
    }
  }
  for (const Json& l : ListMember(doc, "links")) {
    if (!l.is_object()) continue;
    im::Link link;
    link.OneUid = TextOf(l, "oneUid");
    link.TwoUid = TextOf(l, "twoUid");
    link.Param = Member(l, "param");
    link.Properties = Member(l, "properties");
    if (link.OneUid.empty() || link.TwoUid.empty()) continue;
    parts.links.push_back(std::move(link));
  }
  for (const Json& f : ListMember(doc, "features")) {
    if (!f.is_object()) continue;
    parts.features.push_back({TextOf(f, "type"), Member(f, "properties")});
  }
  return parts;
}

}  // namespace

Result<BackupOutput> sLocation::Backup(const Context& ctx,
                                       const BackupInput& in) {
  // Greater-than: a pending backup is only ever postponed, so a burst of
  // writes gives one backup 10 s after the last of them.
  const cache::ZAddOptions gt{.gt = true};
  (void)(*cache_)->ZAdd(ctx, kBackupQueue, &gt, Var(std::to_string(in.MapId)),
                        static_cast<double>(clock_.NowMs() + kBackupDelayMs));
  return BackupOutput{};
}

Status sLocation::CheckBackup(const Context& ctx) {
  const int64_t now = clock_.NowMs();
  const std::string max = "(" + std::to_string(now);
  ASSIGN_OR_RETURN(std::vector<Var> due,
                   (*cache_)->ZRange(ctx, kBackupQueue, "0", max,
                                     {cache::ZRangeOptions{.by_score = true}}));
  if (due.empty()) return OkStatus();
  Status last = OkStatus();
  std::vector<std::string> failed;
  for (const Var& m : due) {
    const std::string member = m.String();
    const uint32_t map_id = MapIdOf(member);
    last = backupMap(ctx, map_id);
    if (!last) {
      VLOG_WARN("backup map {} err {}", map_id, last.error());
      failed.push_back(member);
    }
  }
  // A member whose due time was moved past `now` while the pass ran stays.
  (void)(*cache_)->ZRemRangeByScore(ctx, kBackupQueue, "0", max);
  // Only-if-absent: a request made meanwhile keeps its own due time.
  const cache::ZAddOptions nx{.nx = true};
  for (const auto& member : failed) {
    (void)(*cache_)->ZAdd(ctx, kBackupQueue, &nx, Var(member),
                          static_cast<double>(now + kRetryDelayMs));
  }
  return last;
}

Status sLocation::backupMap(const Context& ctx, uint32_t map_id) {
  ASSIGN_OR_RETURN_AS(auto rows,
                      map_id == 0 ? devices_.ByPlace(ctx, 0, 0)
                                  : devices_.ByMap(ctx, map_id, {}),
                      Code::kInternalError);
  if (rows.empty()) return OkStatus();
  std::vector<std::string> uids;
  uids.reserve(rows.size());
  for (const auto& r : rows) uids.push_back(r.device_uid);

  SearchMapFeatureOutput features;
  RETURN_IF_ERROR(SearchFeature(ctx, {{map_id}, ""}, features));
  ASSIGN_OR_RETURN(
      im::QueryLinksOutput links,
      service::Device().QueryLinks(ctx, im::QueryLinksInput{uids}));
  ASSIGN_OR_RETURN(QueryMapDeviceCoordinateOutput coords,
                   QueryCoordinate(ctx, {uids}));

  Json doc = Json::object();
  doc["coordinates"] = Json::object();
  for (const auto& [uid, c] : coords.Records) doc["coordinates"][uid] = c;
  doc["devices"] = Json::array();
  for (const auto& r : rows) {
    Json d{{"deviceUid", r.device_uid}};
    PutIfNotEmpty(d, "properties", detail::DocumentOf(r.properties));
    doc["devices"].push_back(std::move(d));
  }
  doc["features"] = Json::array();
  for (const auto& f : features.Records) {
    Json e{{"type", f.Type}};
    PutIfNotEmpty(e, "properties", f.Properties);
    doc["features"].push_back(std::move(e));
  }
  doc["links"] = Json::array();
  for (const auto& l : links.Records) {
    Json e{{"oneUid", l.OneUid}, {"twoUid", l.TwoUid}};
    PutIfNotEmpty(e, "param", l.Param);
    PutIfNotEmpty(e, "properties", l.Properties);
    doc["links"].push_back(std::move(e));
  }

  dao::MapLocationBackupRow row;
  row.map_id = map_id;
  row.name = db::LocalTimeText(clock_.NowMs());
  row.data = detail::DocumentText(doc, "{}");
  RETURN_IF_ERROR_AS(backups_.Upsert(ctx, row), Code::kInternalError);
  return OkStatus();
}

Result<ValidBackupOutput> sLocation::ValidBackup(const Context& ctx,
                                                 const ValidBackupInput& in) {
  ASSIGN_OR_RETURN_AS(auto row, backups_.ById(ctx, in.Id),
                      Code::kInternalError);
  if (!row) return Error(Code::kInvalidParameter, "backup not exist");
  // The restore starts by taking every device off the map: a text that is
  // no backup document is refused before anything is changed.
  auto doc = utils::ParseJson(row->data);
  if (!doc || !doc->is_object()) {
    return Error(Code::kInvalidParameter, "backup data invalid",
                 doc ? "not a JSON object" : doc.error().ToString());
  }
  BackupParts parts = PartsOf(*doc);

  RemoveMapDeviceInput remove;
  remove.MapId = in.MapId;
  remove.NoResetShadow = true;
  RETURN_IF_ERROR(Remove(ctx, remove));
  RETURN_IF_ERROR(BatchUpsetDevices(
      ctx, {in.BuildingId, in.MapId, std::move(parts.devices)}));
  UpdateMapDeviceCoordinateInput coords;
  coords.BuildingId = in.BuildingId;
  coords.MapId = in.MapId;
  coords.Devices = std::move(parts.coordinates);
  RETURN_IF_ERROR(UpdateCoordinate(ctx, coords));
  if (!parts.links.empty()) {
    RETURN_IF_ERROR(
        service::Device().UpsetLinks(ctx, {std::move(parts.links)}));
  }
  RETURN_IF_ERROR(BatchDeleteFeature(ctx, {"", in.MapId}));
  if (!parts.features.empty()) {
    RETURN_IF_ERROR(
        BatchAddFeature(ctx, {in.MapId, std::move(parts.features)}));
  }
  return ValidBackupOutput{};
}

Result<UpdateBackupInput> sLocation::UpdateBackup(const Context& ctx,
                                                  const UpdateBackupInput& in) {
  dao::MapLocationBackupUpdate update;
  update.name = in.Name;
  RETURN_IF_ERROR_AS(backups_.Update(ctx, in.Id, update), Code::kInternalError);
  return UpdateBackupInput{};
}

Result<DeleteBackupOutput> sLocation::DeleteBackup(
    const Context& ctx, const DeleteBackupInput& in) {
  RETURN_IF_ERROR_AS(backups_.Delete(ctx, in.Id), Code::kInternalError);
  return DeleteBackupOutput{};
}

Result<SearchBackupOutput> sLocation::SearchBackup(
    const Context& ctx, const SearchBackupInput& in) {
  int64_t limit = 0, offset = 0;
  if (in.page_size > 0) {
    limit = in.page_size;
    offset = std::max<int64_t>(0, in.Start());
  }
  ASSIGN_OR_RETURN_AS(auto page,
                      backups_.ByMap(ctx, in.MapId, in.Query, limit, offset),
                      Code::kInternalError);
  SearchBackupOutput out;
  out.Total = page.total;
  out.Records.reserve(page.rows.size());
  for (const auto& r : page.rows) {
    out.Records.push_back({r.id, r.name, UnixOfLocal(r.create_at)});
  }
  return out;
}

}  // namespace vek::location
