/*
 * Hands out sids per group and kind and turns them back into uids, keeping its working state in
 * two store hashes: sids handed out and sids confirmed. A request is checked against the confirmed
 * hash first; without a match there, Allocate finds or claims a sid in the allocation hash. The
 * device becomes confirmed once it offers the very sid it is given. A new allocation also starts a
 * background write that brings the device row in line. Lookups read one of the two hashes, while
 * groups and display names come from the rows.
 */
#include "internal/iot/logic/device/short_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <utility>

#include "common/core/log.h"
#include "utility/device/name.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// Slots start at 1, and the largest gateway sid is 2047 * 32 + 11 = 65515, which still fits in 16
// bits.
constexpr int64_t kMaxSlot = 2047;
constexpr auto kConflictLife = 30s;
constexpr auto kAssignLockLife = 10s;
constexpr auto kSidGroupLife = 10s;
constexpr auto kRetryPause = 1s;

// The kind enters the key as its enum number, so renumbering DeviceType would cut this code off
// from entries already stored.
std::string OnlineKey(const std::string& group, DeviceType kind) {
  return fmt::format("iot_online_device_uid_or_sid-{}-{}", group,
                     static_cast<int>(kind));
}
std::string AllocKey(const std::string& group, DeviceType kind) {
  return fmt::format("iot_device_uid_-{}-{}", group, static_cast<int>(kind));
}
std::string ConflictKey(const std::string& group, DeviceType kind,
                        int64_t sid) {
  return fmt::format("iot_conflict_sid_-{}-{}-{}", group,
                     static_cast<int>(kind), sid);
}
// The prefix keeps sid fields apart from uid fields in the shared hash; the full scan in Allocate
// relies on it.
std::string AllocField(int64_t sid) { return fmt::format("s-{}", sid); }

// The sid of `slot` for the kind.
int64_t SidOfSlot(DeviceType kind, int64_t slot) {
  // Adding 8 sets bits 3..4 to 01. Slot 5 for a gateway gives 160 + 8 + 3 = 171, and 171 >> 5 is 5
  // again; a kind with code 0 gets plain 160.
  const int64_t code = SidKindCode(kind);
  return slot * 32 + (code == 0 ? 0 : 8 + code);
}

int64_t IntOr0(const Var& v) { return v.IsNil() ? 0 : v.Int64(); }
std::string TextOrEmpty(const Var& v) { return v.IsNil() ? "" : v.String(); }

// A strict decimal integer; 0 when the text is not one.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the match to reach the end of the text turns "12x" into 0 rather than 12; empty and
  // overflowing text fail through ec.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

Status RdbmsShortIdRows::UpdateSid(const Context& ctx, const std::string& uid,
                                   int64_t sid) {
  rdbms::DeviceUpdate u;
  u.Sid = sid;
  return rdbms_->UpdateDevice(ctx, uid, u);
}

Result<std::optional<std::string>> RdbmsShortIdRows::LoadSidGroup(
    const Context& ctx, const std::string& uid) {
  ASSIGN_OR_RETURN(std::optional<model::Device> d,
                   rdbms_->LoadDevice(ctx, uid, {"uid", "sid_group"}));
  // A missing row gives an empty optional, a blank group an optional holding "";
  // ShortIds::LoadSidGroup skips its cache write for the first.
  if (!d) return std::optional<std::string>();
  return std::optional<std::string>(d->SidGroup);
}

Result<std::vector<ddl::Device>> RdbmsShortIdRows::QueryDeviceBySid(
    const Context& ctx, const std::string& sid_group, DeviceType kind,
    const std::vector<int64_t>& sids) {
  return rdbms_->QueryDeviceBySid(ctx, sid_group, kind, sids,
                                  {"uid", "sid", "name", "number"});
}

// Tests bits 3..4 alone, not the slot or the kind code: 171 >> 3 is 21 and 21 & 3 is 1, so 171
// passes, while 160 gives 20 & 3 = 0.
bool IsWellFormedSid(int64_t sid) { return ((sid >> 3) & 3) == 1; }

int64_t SidKindCode(DeviceType kind) {
  switch (kind) {
    case DeviceType::kGateway:
      return 3;
    case DeviceType::kBeacon:
      return 1;
    case DeviceType::kBeaconTag:
      return 2;
    default:
      return 0;
  }
}

// Must stay the inverse of SidKindCode, or LoadCacheUidBySid would look under the wrong key. 171 &
// 7 is 3, a gateway; well-formedness is not tested.
DeviceType SidKind(int64_t sid) {
  switch (sid & 7) {
    case 1:
      return DeviceType::kBeacon;
    case 2:
      return DeviceType::kBeaconTag;
    case 3:
      return DeviceType::kGateway;
    default:
      return DeviceType::kNone;
  }
}

ShortIds::ShortIds(cache::Cache cache, std::shared_ptr<ShortIdRows> rows,
                   TaskRunner run, DelayRunner after,
                   std::optional<std::mt19937> gen)
    : cache_(std::move(cache)),
      rows_(std::move(rows)),
      run_(std::move(run)),
      after_(std::move(after)),
      gen_(gen ? *gen : std::mt19937(std::random_device()())) {}

// Draws from 0..2046 and adds one, giving slots 1..2047. The result is a proposal that may already
// be taken, so the caller still has to claim it in the table.
int64_t ShortIds::DrawSid(DeviceType kind) {
  std::uniform_int_distribution<int64_t> slot(0, kMaxSlot - 1);
  int64_t r;
  {
    std::lock_guard<std::mutex> lock(gen_mu_);
    r = slot(gen_);
  }
  return SidOfSlot(kind, r + 1);
}

// Example: A is confirmed with 171 and B offers 171. Allocate draws slot 9 for B, so B gets 9 * 32
// + 11 = 299 and "B-299" is noted under 171. When A asks again within 30 s, it keeps 171 and
// learns that B was moved to 299. B is confirmed when it comes back offering 299.
Result<model::LoadOrAssignDeviceSidOutput> ShortIds::LoadOrAssignDeviceSid(
    const Context& ctx, const model::LoadOrAssignDeviceSidInput& in) {
  const std::string online = OnlineKey(in.SidGroup, in.DeviceType);
  const std::string offered = std::to_string(in.Sid);
  ASSIGN_OR_RETURN(std::vector<Var> held,
                   cache_->HMGet(ctx, online, {in.Uid, offered}));
  const int64_t o_uid = held.size() > 0 ? IntOr0(held[0]) : 0;
  const std::string o_sid = held.size() > 1 ? TextOrEmpty(held[1]) : "";
  const std::string conflict_key =
      ConflictKey(in.SidGroup, in.DeviceType, in.Sid);
  ASSIGN_OR_RETURN(std::optional<Var> conflict, cache_->Get(ctx, conflict_key));

  model::LoadOrAssignDeviceSidOutput out;
  // Another device holds the offered sid: remember who was moved where, so
  // that the holder, asking again, tells that device once more.
  auto note_conflict = [&]() -> Status {
    // Reads out.Sid at the time of the call, so both paths below must set it first.
    if (o_sid.empty() || o_sid == in.Uid) return OkStatus();
    return cache_->Set(ctx, conflict_key,
                       Var(fmt::format("{}-{}", in.Uid, out.Sid)),
                       kConflictLife);
  };

  // A missing entry reads as 0, so without the test for a positive value an offered sid of 0 would
  // pass as confirmed.
  if (o_uid > 0 && o_uid == in.Sid) {
    out.Sid = in.Sid;
    const std::string c = conflict ? TextOrEmpty(*conflict) : "";
    if (!c.empty()) {
      const size_t dash = c.find('-');
      out.ConfictUid = c.substr(0, dash);
      if (dash != std::string::npos) {
        std::string_view rest(c);
        rest.remove_prefix(dash + 1);
        out.ConfictSid = ParseDecimal(rest.substr(0, rest.find('-')));
      }
    }
    RETURN_IF_ERROR(note_conflict());
    return out;
  }

  RETURN_IF_ERROR(Allocate(ctx, in, out.Sid));
  // A differing sid is not confirmed yet: the device has to come back offering it, and then
  // Allocate returns the same one from its table.
  if (out.Sid == in.Sid) {
    RETURN_IF_ERROR(
        cache_->HSet(ctx, online, {{in.Uid, Var(out.Sid)}, {offered, in.Uid}}));
  }
  VLOG_INFO("{} device {} assign sid {} for sid {} with {}",
            ToString(in.DeviceType), in.Uid, out.Sid, in.Sid, o_sid);
  RETURN_IF_ERROR(note_conflict());
  return out;
}

// Returns OK with `t` left at 0 when no sid can be given, so a caller must look at `t` as well as
// the status; errors are kept for the store.
Status ShortIds::Allocate(const Context& ctx,
                          const model::LoadOrAssignDeviceSidInput& in,
                          int64_t& t) {
  t = 0;
  const std::string table = AllocKey(in.SidGroup, in.DeviceType);
  ASSIGN_OR_RETURN(std::vector<Var> held,
                   cache_->HMGet(ctx, table, {in.Uid, AllocField(in.Sid)}));
  const int64_t a_uid = held.size() > 0 ? IntOr0(held[0]) : 0;
  const std::string a_sid = held.size() > 1 ? TextOrEmpty(held[1]) : "";
  if (a_uid >= 1) {
    // A sid already handed out is returned before the lock is touched, so repeated requests get
    // the same answer even within the 10 s.
    if (a_uid == in.Sid || IsWellFormedSid(a_uid)) {
      t = a_uid;
      return OkStatus();
    }
    // The device holds a sid that is not well-formed and offers one that is.
    if (IsWellFormedSid(in.Sid)) return OkStatus();
  }

  // An offered sid nobody has claimed is tried as it is, letting the device keep its number; a
  // claimed one is replaced by a random draw.
  int64_t candidate = a_sid.empty() ? in.Sid : DrawSid(in.DeviceType);
  // Stops two concurrent requests of one uid from each claiming a different sid.
  ASSIGN_OR_RETURN(
      bool locked,
      cache_->SetIfNotExist(ctx, "iot_device_assign_sid_lock_-" + in.Uid,
                            Var(1), kAssignLockLife));
  if (!locked) return OkStatus();  // an allocation ran less than 10 s ago

  bool claimed = false;
  for (int attempt = 0; attempt < 3 && !claimed; ++attempt) {
    if (attempt > 0) candidate = DrawSid(in.DeviceType);
    // The claim itself decides, not the earlier read: another device may have taken the field in
    // between, and then the next attempt draws anew.
    ASSIGN_OR_RETURN(claimed, cache_->HSetNX(ctx, table, AllocField(candidate),
                                             Var(in.Uid)));
  }
  if (!claimed) {
    // The lowest slot not held by a well-formed sid under a uid field.
    ASSIGN_OR_RETURN(std::vector<Var> all, cache_->HGetAll(ctx, table));
    std::vector<int64_t> used;
    // The reply alternates field and value, hence the step of two.
    for (size_t i = 0; i + 1 < all.size(); i += 2) {
      if (all[i].String().starts_with("s-")) continue;
      const int64_t sid = IntOr0(all[i + 1]);
      if (IsWellFormedSid(sid)) used.push_back(sid >> 5);
    }
    std::sort(used.begin(), used.end());
    auto next_used = used.begin();
    // Walks the slots and the sorted list together. With used slots 1, 2, 2, 5 it passes 1 and 2
    // and tries 3. A slot whose claim has no uid field yet is missing from the list, but the
    // set-if-absent refuses it and the walk goes on.
    for (int64_t m = 1; m <= kMaxSlot && !claimed; ++m) {
      while (next_used != used.end() && *next_used < m) ++next_used;
      if (next_used != used.end() && *next_used == m) continue;
      candidate = SidOfSlot(in.DeviceType, m);
      ASSIGN_OR_RETURN(
          claimed,
          cache_->HSetNX(ctx, table, AllocField(candidate), Var(in.Uid)));
    }
    if (!claimed) return OkStatus();  // the table is full
  }

  t = candidate;
  // The claim wrote only the sid field; this adds the uid field that later requests look up. A
  // failure does not fail the request, as the background write repeats it.
  const bool written = static_cast<bool>(cache_->HSet(
      ctx, table, {{in.Uid, Var(t)}, {AllocField(t), Var(in.Uid)}}));
  StartRowWrite(in.Uid, t, table, written);
  return OkStatus();
}

namespace {

// A sid's write to the allocation table (unless already done) and then to the
// device row, retried every kRetryPause until it succeeds or the process
// stops. Each try is a task of its own; between tries nothing holds a thread.
struct SidRowWrite {
  // StartRowWrite fills these fields by position, so their order matters. They are copies, which
  // lets retries go on without the ShortIds object.
  cache::Cache cache;
  std::shared_ptr<ShortIdRows> rows;
  DelayRunner after;
  std::string uid;
  int64_t sid = 0;
  std::string table;
  bool table_written = false;  // only the task of the current try touches it
};

void TrySidRowWrite(const std::shared_ptr<SidRowWrite>& w) {
  bool again = false;
  try {
    Context ctx;
    if (!w->table_written) {
      w->table_written = static_cast<bool>(w->cache->HSet(
          ctx, w->table,
          {{w->uid, Var(w->sid)}, {AllocField(w->sid), Var(w->uid)}}));
    }
    // The row is written only after the table, and table_written is remembered, so a try after a
    // failed row update repeats just that update. An exception leaves `again` false and ends the
    // retries after the log line.
    again = !w->table_written || !w->rows->UpdateSid(ctx, w->uid, w->sid);
  } catch (const std::exception& e) {
    VLOG_ERROR("async UpdateDevice, err {}", e.what());
  } catch (...) {
    VLOG_ERROR("async UpdateDevice, err unknown exception");
  }
  if (again) w->after(kRetryPause, [w] { TrySidRowWrite(w); });
}

}  // namespace

void ShortIds::StartRowWrite(const std::string& uid, int64_t sid,
                             const std::string& table, bool table_written) {
  auto w = std::make_shared<SidRowWrite>(
      SidRowWrite{cache_, rows_, after_, uid, sid, table, table_written});
  run_([w] { TrySidRowWrite(w); });
}

Result<model::LoadCacheSidOutput> ShortIds::LoadCacheSid(
    const Context& ctx, const model::LoadCacheSidInput& in) {
  ASSIGN_OR_RETURN(
      std::optional<Var> v,
      cache_->HGet(ctx, OnlineKey(in.SidGroup, in.DeviceType), in.Uid));
  model::LoadCacheSidOutput out;
  // A missing, nil or negative entry comes out as 0.
  if (v) out.Sid = std::max<int64_t>(IntOr0(*v), 0);
  return out;
}

Result<model::LoadCacheUidBySidOutput> ShortIds::LoadCacheUidBySid(
    const Context& ctx, const model::LoadCacheUidBySidInput& in) {
  // The kind is part of the key, so it has to be known before the lookup.
  const DeviceType kind =
      in.DeviceType == DeviceType::kNone ? SidKind(in.Sid) : in.DeviceType;
  ASSIGN_OR_RETURN(
      std::optional<Var> v,
      cache_->HGet(ctx, OnlineKey(in.SidGroup, kind), std::to_string(in.Sid)));
  model::LoadCacheUidBySidOutput out;
  if (v) out.Uid = TextOrEmpty(*v);
  return out;
}

Result<model::QueryCacheUidBySidOutput> ShortIds::QueryCacheUidBySid(
    const Context& ctx, const model::QueryCacheUidBySidInput& in) {
  model::QueryCacheUidBySidOutput out;
  // Avoids asking the store for an empty list of fields.
  if (in.Sids.empty()) return out;
  std::vector<std::string> fields;
  fields.reserve(in.Sids.size());
  for (int64_t sid : in.Sids) fields.push_back(AllocField(sid));
  ASSIGN_OR_RETURN(
      std::vector<Var> uids,
      cache_->HMGet(ctx, AllocKey(in.SidGroup, in.DeviceType), fields));
  // Replies are matched to sids by position; sids without a uid are left out of the map.
  for (size_t i = 0; i < uids.size() && i < in.Sids.size(); ++i) {
    std::string uid = TextOrEmpty(uids[i]);
    if (!uid.empty()) out.Sid2Uid[in.Sids[i]] = std::move(uid);
  }
  return out;
}

Result<model::LoadSidGroupOutput> ShortIds::LoadSidGroup(
    const Context& ctx, const model::LoadSidGroupInput& in) {
  const std::string key = "iot_device_sid_group-" + in.Uid;
  ASSIGN_OR_RETURN(std::optional<Var> cached, cache_->Get(ctx, key));
  model::LoadSidGroupOutput out;
  // A cached empty group counts as a miss, so such a device has its row read on each call.
  if (cached && !TextOrEmpty(*cached).empty()) {
    out.SidGroup = TextOrEmpty(*cached);
    return out;
  }
  ASSIGN_OR_RETURN(std::optional<std::string> group,
                   rows_->LoadSidGroup(ctx, in.Uid));
  if (!group) return out;
  // Must come before the move below, which empties `group`.
  RETURN_IF_ERROR(cache_->Set(ctx, key, Var(*group), kSidGroupLife));
  out.SidGroup = std::move(*group);
  return out;
}

Result<model::QueryBySidOutput> ShortIds::QueryBySid(
    const Context& ctx, const model::QueryBySidInput& in) {
  ASSIGN_OR_RETURN(
      std::vector<ddl::Device> rows,
      rows_->QueryDeviceBySid(ctx, in.SidGroup, in.DeviceType, in.Sids));
  model::QueryBySidOutput out;
  for (const ddl::Device& r : rows) {
    // Keyed by sid: if two rows share one, the later row overwrites the earlier. Sids without a
    // row get no entry.
    model::Device& d = out.Records[r.sid];
    d.Uid = r.uid;
    d.Name = utility::BuildDeviceName(in.DeviceType, r.name, r.number);
  }
  return out;
}

Status ShortIds::DeleteDeviceByOldSid(const Context&,
                                      const model::DeleteDeviceByOldSidInput&) {
  return OkStatus();
}

}  // namespace vek::iot::device
