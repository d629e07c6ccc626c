/*
 * Runs the push job as a loop cut at its waits. Step works up to the next wait and returns it, and
 * Turn repeats Step while there is nothing to wait for, then gives `after` the wait and the turn
 * that follows. JobState carries the position from turn to turn and is shared by the callbacks; a
 * turn hands over at most one successor. InitDeviceStatusPushJob registers the setting and fills
 * the empty dependencies before the first turn, because Step and Turn use them unchecked.
 */
#include "internal/open_api/job/device_status.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "common/utils/executor/task_pool.h"
#include "internal/open_api/model/device_item.h"
#include "internal/service/services.h"

namespace vek::open_api {

namespace {

// A missing member or one of another type, such as null or a text, gives `dflt`; a fraction is
// cut, so 20.9 reads as 20.
int64_t IntMember(const Json& v, const char* key, int64_t dflt) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return dflt;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>())
                               : it->get<int64_t>();
}

bool BoolMember(const Json& v, const char* key, bool dflt) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() ? it->get<bool>() : dflt;
}

bool Skipped(DeviceType t) {
  return t == DeviceType::kSoftGateway || t == DeviceType::kLocationEngine;
}

// Fills the members of `deps` left empty with the process-wide ones.
DeviceStatusJobDeps Complete(DeviceStatusJobDeps deps) {
  if (!deps.read_setting) deps.read_setting = CacheSettingReader();
  if (!deps.clock) deps.clock = &DefaultClock();
  // Held as a plain pointer, like the clock, so the object must outlive the job.
  if (!deps.api) deps.api = &service::OpenApi();
  if (!deps.after) deps.after = RunAfterUntilStop();
  if (!deps.go) {
    deps.go = [](std::function<void()> fn) {
      DefaultTaskPool().Submit(std::move(fn));
    };
  }
  return deps;
}

// Where the job stands between two turns: at the start of a cycle (no
// devices), or within one, before device `next` of `devices`.
struct JobState {
  JobState(Context c, DeviceStatusJobDeps d)
      : ctx(std::move(c)), deps(std::move(d)) {}
  const Context ctx;
  const DeviceStatusJobDeps deps;
  DeviceStatusPushCfg cfg;
  std::vector<Device> devices;
  // Index of the first device not yet handled in this cycle.
  size_t next = 0;
  int64_t start_ms = 0;
  bool in_cycle = false;
};

// Moves the job on to its next wait: that wait, or 0 to go on at once.
std::chrono::milliseconds Step(JobState& st) {
  using std::chrono::milliseconds;
  const DeviceStatusJobDeps& deps = st.deps;
  if (!st.in_cycle) {
    auto cfg = LoadDeviceStatusPushCfg(st.ctx, deps.read_setting);
    // A read error and a switched-off setting end in the same wait, after which the setting is
    // read again.
    if (!cfg || cfg->cycle_seconds <= 0) return milliseconds(kJobRetryWait);
    st.cfg = *cfg;
    // Taken before the search, so that the time the search needs counts towards the cycle.
    st.start_ms = deps.clock->NowMs();
    SearchDevicesInput in;
    in.page.page_size = 0;  // every matching device
    if (st.cfg.only_online) in.online = true;
    auto found = deps.api->SearchDevices(st.ctx, in);
    // `in_cycle` is still false here, so the next turn starts over with the setting and a new
    // search.
    if (!found) {
      VLOG_ERROR("device status search err {}", found.error());
      return milliseconds(kJobRetryWait);
    }
    st.devices = std::move(found->records);
    st.next = 0;
    st.in_cycle = true;
  }
  while (st.next < st.devices.size()) {
    // The index moves on before the push, so the turn after the pause resumes with the following
    // device.
    const Device& d = st.devices[st.next++];
    if (Skipped(d.type)) continue;
    // The result of the push is ignored: a device whose push fails gets its pause like any other.
    const Json msg = {
        {"uid", d.uid}, {"name", "Device"}, {"data", DeviceItemOf(d).ToJson()}};
    (void)deps.api->PushJson(st.ctx, {d.uid, msg.dump(), false});
    return milliseconds(st.cfg.interval_ms);
  }
  st.in_cycle = false;
  st.devices.clear();
  // With a cycle of 10 s and two pauses of 20 ms, 10000 - 40 leaves 9960 ms. A rest of 5 ms or
  // less, or a negative one, becomes 0 and the next cycle starts at once.
  const int64_t rest =
      st.start_ms + st.cfg.cycle_seconds * 1000 - deps.clock->NowMs();
  return milliseconds(rest > 5 ? rest : 0);
}

// Steps until the next wait, and hands that to the scheduler with the turn
// after it; false when the job ended.
bool Turn(const std::shared_ptr<JobState>& st) {
  try {
    for (;;) {
      const std::chrono::milliseconds wait = Step(*st);
      // Looping here instead of calling Turn again keeps the stack flat when cycles follow each
      // other without a rest.
      if (wait.count() <= 0) continue;
      // The callback's shared pointer keeps the state alive during the wait. When it is called
      // with false, it schedules nothing and the chain ends.
      return st->deps.after(wait, [st](bool due) {
        if (due) (void)Turn(st);
      });
    }
  } catch (const std::exception& e) {
    VLOG_WARN("device status push exception {}", e.what());
  } catch (...) {
    VLOG_WARN("device status push exception unknown");
  }
  return false;
}

}  // namespace

system::Config DefaultDeviceStatusSetting() {
  return {kDeviceStatusSettingKey,
          Json{{"cycleSeconds", 0},
               {"intervalMilliseconds", 20},
               {"onlyOnline", true}},
          Json{{"name", "device.status.push"}}};
}

Result<DeviceStatusPushCfg> LoadDeviceStatusPushCfg(const Context& ctx,
                                                    const SettingReader& read) {
  auto value = read(ctx, kDeviceStatusSettingKey);
  if (!value) {
    VLOG_ERROR("device status load cfg err {}", value.error());
    return value.error();
  }
  DeviceStatusPushCfg cfg;
  // The result holds an optional, so a missing value and one that is not an object are both told
  // apart from a read error and give the default, which is off.
  if (!*value || !(*value)->is_object()) return cfg;
  const Json& v = **value;
  const int64_t cycle = IntMember(v, "cycleSeconds", 0);
  if (cycle <= 0) return cfg;
  cfg.cycle_seconds = cycle;
  // The floor applies to whatever was read: 3 becomes 10, a missing or non-numeric interval reads
  // as 0 and becomes 10, and 25 stays 25.
  cfg.interval_ms =
      std::max(IntMember(v, "intervalMilliseconds", 0), kMinPushIntervalMs);
  cfg.only_online = BoolMember(v, "onlyOnline", false);
  return cfg;
}

bool RunDeviceStatusCycle(const Context& ctx, const DeviceStatusJobDeps& deps) {
  // Each call makes its own state, so two calls are two independent jobs. The first turn runs on
  // the calling thread.
  return Turn(std::make_shared<JobState>(ctx, deps));
}

Status InitDeviceStatusPushJob(const Context& ctx, DeviceStatusJobDeps deps) {
  RETURN_IF_ERROR(service::Config().Add(ctx, {{DefaultDeviceStatusSetting()}}));
  deps = Complete(std::move(deps));
  // Copied out first, because the lambda below takes `deps` by move.
  auto go = deps.go;
  go([ctx, deps = std::move(deps)] { (void)RunDeviceStatusCycle(ctx, deps); });
  return OkStatus();
}

}  // namespace vek::open_api
