/*
 * Assembles the location service from its parts and passes the calls below on to them, next to
 * helpers for stored JSON text, device and map lookups and coordinates. The constructor does the
 * wiring: position events run through pipeline_, which calls back into walls_ for boundary checks,
 * and pipeline_ and recorder_ get topics chosen from the same bus option. The forwarding methods
 * return the part's result unchanged.
 */
#include "internal/location/logic/location.h"

#include <cmath>
#include <set>

#include "common/utils/json/parse.h"
#include "internal/location/logic/helpers.h"
#include "internal/location/logic/wall/manager.h"
#include "internal/service/services.h"
#include "utility/device/uid.h"

namespace vek::location {

namespace detail {

// Null, {} and [] all become empty_text; scalars, even 0 or false, are written out as they are.
std::string DocumentText(const Json& doc, const std::string& empty_text) {
  if (doc.is_null() || ((doc.is_object() || doc.is_array()) && doc.empty())) {
    return empty_text;
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; with the default
  // handler dump would throw on it.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Empty and unparsable text both give null, so a caller cannot tell a missing document from a
// damaged one.
Json DocumentOf(const std::string& text) {
  if (text.empty()) return Json();
  auto parsed = utils::ParseJson(text);
  return parsed ? std::move(*parsed) : Json();
}

Result<std::vector<iot::model::Device>> SearchByUids(
    const Context& ctx, const std::vector<std::string>& uids) {
  // Returns early so that no search is sent with an empty uid list.
  if (uids.empty()) return std::vector<iot::model::Device>();
  iot::model::SearchDevicesInput in;
  in.Uids = uids;
  in.page_size = 0;
  ASSIGN_OR_RETURN(iot::model::SearchDevicesOutput out,
                   service::Device().Search(ctx, in));
  return std::move(out.Records);
}

// Keeps the first of each uid in input order: b, a, b gives b, a.
std::vector<std::string> Distinct(const std::vector<std::string>& uids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& u : uids) {
    if (seen.insert(u).second) out.push_back(u);
  }
  return out;
}

const Json& ListMember(const Json& j, const char* key) {
  // Static, so the reference returned for a missing or non-array member stays valid after the
  // call.
  static const Json kEmpty = Json::array();
  const Json& m = Member(j, key);
  return m.is_array() ? m : kEmpty;
}

Result<space_map::SpaceMapWithParam> QueryOneMap(const Context& ctx,
                                                 uint32_t id) {
  space_map::QuerySpaceMapInput mq;
  mq.ids = {id};
  ASSIGN_OR_RETURN(space_map::QuerySpaceMapOutput maps,
                   service::SpaceMap().QueryMap(ctx, mq));
  for (auto& m : maps.records) {
    // The id is compared again, so a record of another map is never returned; without a match the
    // call fails.
    if (m.id == id) return std::move(m);
  }
  return Error(Code::kInvalidParameter, "map not exist");
}

std::string GatewayUid() {
  return utility::UidUpperCase() ? "GATEWAY" : "gateway";
}

// Coordinates not marked WGS84 pass through without a look at the matrix; the others need a finite
// matrix of 2 rows by 3. With rows [1, 0, 10] and [0, 1, 20], the point (3, 4, 5) becomes (13, 24,
// 5): z is never transformed.
std::optional<std::array<double, 3>> ToLocal(
    const DeviceCoordinate& c, const space_map::Affine& to_local) {
  if (c.Coords.size() < 3) return std::nullopt;
  const double u = c.Coords[0], v = c.Coords[1], z = c.Coords[2];
  if (c.Csr != kCsrWgs84) return std::array<double, 3>{u, v, z};
  if (to_local.size() != 2) return std::nullopt;
  for (const auto& r : to_local) {
    if (r.size() != 3) return std::nullopt;
    for (double x : r) {
      if (!std::isfinite(x)) return std::nullopt;
    }
  }
  const auto& r0 = to_local[0];
  const auto& r1 = to_local[1];
  return std::array<double, 3>{r0[0] * u + r0[1] * v + r0[2],
                               r1[0] * u + r1[1] * v + r1[2], z};
}

// Compares counts only, so uids should be distinct: a, a with one device found is 1 < 2 and fails
// as not found.
Status CheckLinkable(const std::vector<std::string>& uids,
                     const std::vector<iot::model::Device>& found) {
  if (found.size() < uids.size()) {
    return Error(Code::kInvalidParameter, "part device not found");
  }
  for (const auto& d : found) {
    if (d.Model.Type != DeviceType::kAnchor) {
      return Errorf(Code::kInvalidParameter, "device {} not support add link",
                    d.Uid);
    }
  }
  return OkStatus();
}

}  // namespace detail

namespace {

location_pos::Topic TopicOf(Bus* bus) {
  return bus ? location_pos::NewTopic(*bus) : location_pos::DefaultTopic();
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here.
// conn is moved into backups_, so the members copying it must be declared earlier, and cache_ and
// register_callback_ must precede deploy_, which reads them. A cache passed in is held by plain
// pointer and must outlive the service.
sLocation::sLocation(std::shared_ptr<db::Connection> conn,
                     std::shared_ptr<AnchorDiagStore> diag, const Clock& clock,
                     LocationOptions opts)
    : conn_(conn),
      diag_(std::move(diag)),
      clock_(clock),
      register_callback_(std::move(opts.register_callback)),
      devices_(conn, clock),
      features_(conn, clock),
      backups_(std::move(conn), clock),
      cache_(opts.cache ? opts.cache : &cache::Default()),
      wall_rebuild_(opts.wall_rebuild
                        ? std::move(opts.wall_rebuild)
                        : WallRebuild(wall::UpdateMapWallManager)),
      proximity_refresh_(
          opts.proximity_refresh
              ? std::move(opts.proximity_refresh)
              : [this](const Context& ctx) { return updateZeroDimParam(ctx); }),
      zero_dim_(clock),
      walls_(wall::wallMapManager(), clock),
      pipeline_(
          clock, debug_, zero_dim_,
          [this](const Context& ctx, std::string_view uid, uint32_t map_id,
                 const std::vector<double>& pos, const Json& data) {
            // Reaches walls_ through the captured this, so the service must not be moved or
            // destroyed while the pipeline can still call.
            return walls_.processBoundaryConstraints(ctx, uid, map_id, pos,
                                                     data);
          },
          TopicOf(opts.bus),
          opts.frames ? std::move(opts.frames) : [](std::string) {}),
      recorder_(clock, TopicOf(opts.bus), std::move(opts.recorder)),
      deploy_(*cache_, clock, register_callback_,
              std::move(opts.remove_callback), std::move(opts.deploy)) {}

Result<ProcessDeviceOfflineOutput> sLocation::ProcessDeviceOffline(
    const Context& ctx, const ProcessDeviceOfflineInput& in) {
  return walls_.ProcessDeviceOffline(ctx, in);
}

Status sLocation::ProcessPosEvent(const Context& ctx, const Json& event) {
  return pipeline_.ProcessPosEvent(ctx, event);
}

// The four record calls go to the same recorder_, so they share whatever state it keeps.
Status sLocation::StartRecord(const Context& ctx,
                              const StartDeviceRecordInput& in) {
  return recorder_.StartRecord(ctx, in);
}

Status sLocation::StopRecord(const Context& ctx) {
  return recorder_.StopRecord(ctx);
}

Result<LoadDeviceRecordStatusOutput> sLocation::RecordStatus(
    const Context& ctx) {
  return recorder_.RecordStatus(ctx);
}

Result<DownloadDeviceRecordOutput> sLocation::DownloadRecordFile(
    const Context& ctx) {
  return recorder_.DownloadRecordFile(ctx);
}

}  // namespace vek::location
