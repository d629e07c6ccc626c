/*
 * Turns a stream of device heartbeats into online and offline changes. Heartbeat renews an
 * expiring key per uid and records in a sorted set the second at which that key should run out;
 * CheckOnline reads the overdue members and lets the key, not the score, decide who is offline.
 * The expiry comes from LoadHeartbeat, which answers from the stored period and leaves the
 * parameter reads of PeriodRule to background tasks. Both sides report a change through
 * StartRowUpdate and Announce. They coordinate through the store rather than a lock, so the order
 * of store calls in each method matters.
 */
#include "internal/iot/logic/device/online.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "common/text/value_text.h"
#include "utility/device/uid.h"

namespace vek::iot::device {

namespace {

using namespace std::chrono_literals;

constexpr char kOnlineTimeKey[] = "iot_device_online_time";
constexpr char kGatewayParam[] = "GatewayParam";
constexpr char kTagParam[] = "TagParam";
constexpr auto kLimitLife = 1s;
constexpr int64_t kRecomputeEvery = 30;  // s
// The longest period kept: its expiry in nanoseconds must fit the store's
// duration (a stored value far out of range would otherwise overflow).
constexpr int64_t kMaxPeriod = 1'000'000'000;

std::string LimitKey(const std::string& uid) {
  return "iot_device_online_limit_" + uid;
}
std::string OnlineKey(const std::string& uid) {
  return "iot_device_online_" + uid;
}
std::string PeriodKey(const std::string& uid) {
  return "iot_device_heartbeat_period-" + uid;
}
// The uid goes last because ParseOnlineMember splits at the first two dashes: a uid may contain
// dashes, a protocol must not.
std::string Member(const DeviceModel& m, const std::string& uid) {
  return fmt::format("{}-{}-{}", static_cast<int>(m.Type), m.Protocol, uid);
}
cache::Duration Seconds(int64_t s) { return std::chrono::seconds(s); }
int64_t NowS(const Clock& clock) { return clock.NowMs() / 1000; }

// Until the period is known: relayed devices and tags report rarely.
int64_t DefaultPeriod(const model::HeartbeatInput& in) {
  return in.NodeType == NodeType::kIndirect ||
                 in.DeviceModel.Type == DeviceType::kTag
             ? 60
             : 10;
}

// Runs a background body, logging what it throws at WARN as "<text> <what>".
void Guarded(const char* text, const std::function<void()>& fn) {
  // Nothing may escape here: the body runs as a background task, where no caller is left to handle
  // an exception.
  try {
    fn();
  } catch (const std::exception& e) {
    VLOG_WARN("{} {}", text, e.what());
  } catch (...) {
    VLOG_WARN("{} unknown exception", text);
  }
}

// The batch function over the single-row one: each row on its own.
UpdateOnlineBatchFn RowByRow(UpdateOnlineFn update) {
  // The status at index i belongs to rows[i], and a failed row does not stop the ones after it.
  return [update = std::move(update)](
             const Context& ctx,
             const std::vector<model::UpdateOnlineInput>& rows) {
    std::vector<Status> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(update(ctx, r));
    return out;
  };
}

// A number of a parameter document read leniently; 0 when missing or not
// finite.
double Number(const Json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  const double v = Var(*it).Float64();
  // Infinity and NaN become 0, so the rules below treat them like a missing value.
  return std::isfinite(v) ? v : 0;
}

// A period from a computed number of seconds, cut toward zero and bounded.
int64_t Cut(double seconds) {
  // The negated test also catches NaN, and infinity from a tripled huge value; casting either to
  // an integer would be undefined. 1e12 seconds gives 1,000,000,000.
  if (!(seconds < static_cast<double>(kMaxPeriod))) return kMaxPeriod;
  return static_cast<int64_t>(seconds);
}

// The first record of that name wins. The pointer leads into params, so it must not be used after
// params is gone; null means no such record.
const Json* FindParam(const model::LoadDeviceSomeParamsOutput& params,
                      const char* name) {
  for (const model::DeviceParam& p : params.Records) {
    if (p.Name == name) return &p.Param;
  }
  return nullptr;
}

// A free function taking its loader, so that a background task can run it without the tracker. A
// failed parameter read is returned as the error, not replaced by a default.
Result<int64_t> PeriodRule(const LoadParamsFn& load, const Context& ctx,
                           const std::string& uid, DeviceType kind) {
  switch (kind) {
    case DeviceType::kAnchor: {
      // Anchors share one setting, read under the gateway's pseudo uid instead of their own.
      ASSIGN_OR_RETURN(model::LoadDeviceSomeParamsOutput params,
                       load(ctx, {GatewayPseudoUid(), {kGatewayParam}}));
      const Json* doc = FindParam(params, kGatewayParam);
      // A timeout of 20 gives 60 s; 0.3 gives 0.9, is cut to 0 and so falls back to 10.
      const int64_t p =
          doc ? Cut(3 * Number(*doc, "anchorHeartbeatTimeout")) : 0;
      // Zero or negative would make every anchor flap each second.
      return p > 0 ? p : 10;
    }
    case DeviceType::kTag: {
      ASSIGN_OR_RETURN(model::LoadDeviceSomeParamsOutput params,
                       load(ctx, {uid, {kTagParam}}));
      const Json* doc = FindParam(params, kTagParam);
      if (!doc) return 5;
      const double fs = Number(*doc, "staticFrequency");
      const double f = Number(*doc, "frequency");
      int64_t p = 0;
      // The thresholds keep a zero, negative or tiny rate out of the division. Adding 0.5 before
      // the cut rounds to the nearest second: a static rate of 0.1 gives 30.5, so 30.
      if (fs > 1e-8) {
        p = Cut(3 * (1 / fs) + 0.5);
      } else if (f > 1e-5) {
        p = Cut(3 * (1 / f) + 0.5);
      }
      // Covers fast tags and tags without a usable rate: a frequency of 10 gives 0.8, cut to 0,
      // and no rate leaves 0; both become 5.
      return std::max<int64_t>(p, 5);
    }
    case DeviceType::kSoftGateway:
    case DeviceType::kLocationEngine:
      return 10;
    case DeviceType::kGateway:
    case DeviceType::kBeacon:
    case DeviceType::kBeaconTag:
      // Relayed devices get the relayed default, so that a silent one goes
      // offline instead of staying online until restart.
      return 60;
    default:
      // With 0 the online key has no expiry and the score equals the heartbeat's own second, so
      // the sweep finds the member due, sees the key and keeps it.
      return 0;
  }
}

}  // namespace

std::string GatewayPseudoUid() {
  return utility::UidUpperCase() ? "GATEWAY" : "gateway";
}

// "5-udp-a-b" gives kind 5, protocol "udp" and uid "a-b". Missing parts stay empty: "5-udp" has no
// uid, "5" has neither protocol nor uid.
OnlineMember ParseOnlineMember(const std::string& member) {
  OnlineMember out;
  const size_t a = member.find('-');
  const std::string_view kind = std::string_view(member).substr(
      0, a == std::string::npos ? member.size() : a);
  uint32_t k = 0;
  auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), k);
  // The whole part must be digits: "5x" stops early and a number beyond 32 bits reports an error,
  // and both leave the kind at its default.
  if (ec == std::errc() && end == kind.data() + kind.size()) {
    out.kind = static_cast<DeviceType>(k);
  }
  if (a == std::string::npos) return out;
  const size_t b = member.find('-', a + 1);
  if (b == std::string::npos) {
    out.protocol = member.substr(a + 1);
    return out;
  }
  out.protocol = member.substr(a + 1, b - a - 1);
  out.uid = member.substr(b + 1);
  return out;
}

OnlineTracker::OnlineTracker(OnlineDeps deps)
    : cache_(std::move(deps.cache)),
      clock_(deps.clock),
      topic_(std::move(deps.topic)),
      update_online_(std::move(deps.update_online)),
      load_params_(std::move(deps.load_params)),
      run_(deps.run),
      rows_(deps.update_online_batch ? std::move(deps.update_online_batch)
                                     : RowByRow(update_online_),
            std::move(deps.run), std::move(deps.after)),
      online_lines_(
          std::make_unique<log::LineBudget>(clock_, "devices online")),
      offline_lines_(
          std::make_unique<log::LineBudget>(clock_, "devices offline")) {}

// Reads the parameters on each call and neither uses nor updates the stored period.
Result<int64_t> OnlineTracker::ComputePeriod(const Context& ctx,
                                             const std::string& uid,
                                             DeviceType kind) {
  return PeriodRule(load_params_, ctx, uid, kind);
}

Status OnlineTracker::Heartbeat(const Context& ctx,
                                const model::HeartbeatInput& in) {
  Result<bool> first_this_second =
      cache_->SetIfNotExist(ctx, LimitKey(in.Uid), Var(1), kLimitLife);
  // A store error counts like a repeated heartbeat: this one is dropped and the caller still gets
  // OK.
  if (!first_this_second || !*first_this_second) return OkStatus();

  ASSIGN_OR_RETURN(model::LoadHeartbeatOutput period, LoadHeartbeat(ctx, in));
  const int64_t p = period.Period;
  const int64_t t = NowS(clock_);
  const std::string key = OnlineKey(in.Uid);
  // One atomic step both detects the change and marks the device online. If the key exists, only
  // its expiry is renewed; on a store error neither happens, but the score below is still written.
  Result<bool> came_online =
      cache_->SetIfNotExist(ctx, key, Var(1), Seconds(p));
  if (came_online && *came_online) {
    StartRowUpdate(in.Uid, in.DeviceModel.Type, true, t);
    Announce(in.Uid, in.DeviceModel, true);
  } else if (came_online) {
    (void)cache_->UpdateExpire(ctx, key, Seconds(p));
  }
  // The score may only rise: with 160 stored, a heartbeat at 105 with a period of 10 computes 115
  // and leaves 160. A member not yet in the set is added as usual.
  const cache::ZAddOptions gt{.gt = true};
  ASSIGN_OR_RETURN(int64_t added,
                   cache_->ZAdd(ctx, kOnlineTimeKey, &gt,
                                Var(Member(in.DeviceModel, in.Uid)),
                                static_cast<double>(t + p)));
  (void)added;
  return OkStatus();
}

Result<bool> OnlineTracker::IsOnline(const Context& ctx,
                                     const std::string& uid) const {
  ASSIGN_OR_RETURN(std::optional<Var> key, cache_->Get(ctx, OnlineKey(uid)));
  // Only the key's presence counts, not its value.
  return key.has_value();
}

Result<model::LoadHeartbeatOutput> OnlineTracker::LoadHeartbeat(
    const Context& ctx, const model::LoadHeartbeatInput& in) {
  const std::string key = PeriodKey(in.Uid);
  const int64_t t = NowS(clock_);
  const int64_t d = DefaultPeriod(in);
  // The entry is created with the default and the current time, so just the heartbeat that creates
  // it starts the first computation.
  Result<bool> created = cache_->SetIfNotExist(
      ctx, key, Var(Json{{"period", d}, {"time", t}}), cache::Duration(0));
  // Without the store the default still lets the heartbeat go on, and no computation is started.
  if (!created) return model::LoadHeartbeatOutput{d};
  if (*created) {
    StartRecompute(in, t, true);
    return model::LoadHeartbeatOutput{d};
  }
  Result<std::optional<Var>> stored = cache_->Get(ctx, key);
  if (!stored || !*stored || !(*stored)->json().is_object() ||
      (*stored)->json().empty()) {
    return model::LoadHeartbeatOutput{d};
  }
  const Json& entry = (*stored)->json();
  const int64_t p = Var(entry.value("period", Json())).Int64();
  // An entry stamped 100 is used as it is up to second 129; the first heartbeat from 130 on goes
  // further.
  if (t < Var(entry.value("time", Json())).Int64() + kRecomputeEvery) {
    return model::LoadHeartbeatOutput{p};
  }
  (void)cache_->Set(ctx, key, Var(Json{{"period", p}, {"time", t}}),
                    cache::Duration(0));
  // The entry was restamped before this call, so heartbeats of the next 30 s do not start another
  // task. This one still uses the old period.
  StartRecompute(in, t, false);
  return model::LoadHeartbeatOutput{p};
}

// The task captures its own copies of the store handle, loader and input instead of this, so it
// does not depend on the tracker still being there when it runs.
void OnlineTracker::StartRecompute(const model::HeartbeatInput& in, int64_t t,
                                   bool first) {
  run_([cache = cache_, load = load_params_, in, t, first]() mutable {
    Guarded("load heartbeat expect", [&] {
      Context ctx;
      Result<int64_t> p = PeriodRule(load, ctx, in.Uid, in.DeviceModel.Type);
      // The entry keeps its previous period and its fresh time, so the next attempt comes 30 s
      // later at the earliest.
      if (!p) {
        VLOG_WARN("load heartbeat expect {}", p.error());
        return;
      }
      (void)cache->Set(ctx, PeriodKey(in.Uid),
                       Var(Json{{"period", *p}, {"time", t}}),
                       cache::Duration(0));
      // The first heartbeat's entry used the default: it follows the
      // computed period, also downwards.
      if (first) {
        (void)cache->ZAdd(ctx, kOnlineTimeKey, nullptr,
                          Var(Member(in.DeviceModel, in.Uid)),
                          static_cast<double>(t + *p));
      }
    });
  });
}

void OnlineTracker::StartRowUpdate(const std::string& uid, DeviceType kind,
                                   bool online, int64_t t) {
  if (kind == DeviceType::kLocationEngine) return;
  rows_.Put(uid, kind, online, t);
}

// Each change is published; the line budget holds back only the log line.
void OnlineTracker::Announce(const std::string& uid, const DeviceModel& model,
                             bool online) {
  topic_.Publish({model, uid, online});
  // A flood of new uids (registered on their first packet) would write
  // lines without bound: beyond the first few of a second, one summary.
  if ((online ? online_lines_ : offline_lines_)->Admit()) {
    VLOG_INFO("{} {} {}", ToString(model.Type), uid,
              online ? "online" : "offline");
  }
}

Status OnlineTracker::CheckOnline(const Context& ctx,
                                  const model::CheckOnlineInput&) {
  // Flushed ahead of the early return below, so that held-back summaries appear even when no
  // device is due.
  online_lines_->Flush();
  offline_lines_->Flush();
  const int64_t now = NowS(clock_);
  // The "(" makes the bound exclusive: at 200 it covers scores below 200. The read and the removal
  // share this one bound, so members lifted to exactly now survive the removal.
  const std::string before_now = fmt::format("({}", now);
  ASSIGN_OR_RETURN(std::vector<Var> due,
                   cache_->ZRange(ctx, kOnlineTimeKey, "0", before_now,
                                  {cache::ZRangeOptions{.by_score = true,
                                                        .with_scores = true}}));
  if (due.empty()) return OkStatus();
  // Checked first so that the list, which grows with the number of due devices, is built only when
  // it will be logged.
  if (spdlog::default_logger_raw()->should_log(spdlog::level::debug)) {
    // Members with their scores, as "[member score ...]".
    std::string list = "[";
    for (size_t i = 0; i < due.size(); ++i) {
      if (i > 0) list += ' ';
      text::AppendValueText(list, due[i]);
    }
    list += ']';
    VLOG_DEBUG("CheckOnline ZRange {}", list);
  }

  std::vector<cache::ZAddMember> kept;
  // The reply alternates member and score, hence steps of two; a trailing member without a score
  // would be skipped.
  for (size_t i = 0; i + 1 < due.size(); i += 2) {
    const std::string member = due[i].String();
    const int64_t score = static_cast<int64_t>(due[i + 1].Float64());
    OnlineMember m = ParseOnlineMember(member);
    Result<std::optional<Var>> key = cache_->Get(ctx, OnlineKey(m.uid));
    // Only a successful read that finds no key means offline. After a failed read the member is
    // kept and checked again.
    if (key && !*key) {
      // The row gets the second at which the key was due to run out, not the time of the sweep.
      StartRowUpdate(m.uid, m.kind, false, score);
      Announce(m.uid, {m.kind, m.protocol}, false);
    } else {
      kept.push_back({static_cast<double>(now), Var(member)});
    }
  }
  if (!kept.empty()) {
    // Raise only: a heartbeat arriving during this sweep may have stored a later score, which must
    // not drop back to now.
    const cache::ZAddOptions gt{.gt = true};
    // ZAdd takes one member by itself and the others as a list, so the first is split off.
    cache::ZAddMember first = std::move(kept.front());
    kept.erase(kept.begin());
    ASSIGN_OR_RETURN(int64_t added,
                     cache_->ZAdd(ctx, kOnlineTimeKey, &gt, first.member,
                                  first.score, kept));
    (void)added;
  }
  // Must follow the re-adding, or online devices would drop out of the set. At 200, a keyless
  // member scored 195 is removed here, while one scored 198 with a live key was lifted to 200,
  // stays, and is due again at 201. A failed re-add returns before this point and leaves the due
  // members in place.
  ASSIGN_OR_RETURN(int64_t removed, cache_->ZRemRangeByScore(
                                        ctx, kOnlineTimeKey, "0", before_now));
  if (removed > 0) VLOG_DEBUG("CheckOnline ZRem {}", removed);
  return OkStatus();
}

}  // namespace vek::iot::device
