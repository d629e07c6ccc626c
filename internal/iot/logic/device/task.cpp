// Retrying tasks of sDevice: services the console wants a device to carry
// out eventually, resent every retry interval while the device is online
// until it acknowledges or the try limit is reached. They live only in the
// memory store.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/core/log.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/protocol/sender/sender.h"

namespace vek::iot::device {

namespace {

constexpr char kTaskSet[] = "iot_device_task";
constexpr char kTaskCallbackKey[] = "task";
// Retry intervals are cut to this (about 31 years) so that the data's expiry
// of five intervals stays representable.
constexpr int64_t kMaxRetryInterval = int64_t{1} << 30;

std::string TaskKey(const std::string& uid, const std::string& ack) {
  return uid + "-" + ack;
}
std::string DataKey(const std::string& task_key) {
  return "iot_device_task_data_" + task_key;
}
// Five retry intervals; 0 (an interval of 0) means no expiry in the store.
cache::Duration DataExpiry(int64_t retry_interval) {
  return std::chrono::seconds(5 * std::min(retry_interval, kMaxRetryInterval));
}
// The exclusive upper bound of the due range: scores below `now`.
std::string Below(int64_t now) { return "(" + std::to_string(now); }

// The task's data; none when it expired, was removed or no longer parses.
std::optional<model::TaskData> LoadTask(cache::Cache& cache, const Context& ctx,
                                        const std::string& task_key) {
  Result<std::optional<Var>> v = cache->Get(ctx, DataKey(task_key));
  if (!v || !*v) return std::nullopt;
  try {
    return (*v)->json().get<model::TaskData>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The "task" acknowledgement callback: an acknowledgement ends the task of
// its name, whether or not there is one.
void EndTask(cache::Cache& cache, const Context& ctx, const std::string& uid,
             const std::string& ack) {
  const std::string key = TaskKey(uid, ack);
  VLOG_DEBUG("task ack {}", key);
  (void)cache->ZRem(ctx, kTaskSet, key);
  (void)cache->Remove(ctx, {DataKey(key)});
}

}  // namespace

Status sDevice::AddTask(const Context& ctx,
                        const model::AddDeviceTaskInput& in) {
  std::call_once(task_callback_registered_, [&] {
    // The callback holds the store, not the service.
    callbacks_.RegisterAckCallback(
        ctx, kTaskCallbackKey,
        [cache = cache_](const Context& c, const std::string& uid,
                         const std::string& ack) mutable {
          EndTask(cache, c, uid, ack);
        });
  });
  const std::string key = TaskKey(in.Uid, in.ServiceName + "Ack");
  const cache::ZAddOptions nx{.nx = true};
  ASSIGN_OR_RETURN(
      int64_t added,
      cache_->ZAdd(ctx, kTaskSet, &nx, key,
                   static_cast<double>(clock_.NowSec() + in.DelayStart)));
  if (added == 0) return OkStatus();  // pending: left as it is

  const model::TaskData data{
      .Uid = in.Uid,
      .RetryInterval = in.RetryInterval,
      .MaxRetryTimes = in.MaxTryTimes,
      .ServiceName = in.ServiceName,
      .ServiceData = in.ServiceData,
      .TaskKey = key,
      .TryTimes = 0,
  };
  (void)cache_->Set(ctx, DataKey(key), Var(Json(data)),
                    DataExpiry(in.RetryInterval));
  // The clock may have moved on since the insertion.
  const cache::ZAddOptions gt{.gt = true};
  (void)cache_->ZAdd(ctx, kTaskSet, &gt, key,
                     static_cast<double>(clock_.NowSec() + in.DelayStart));
  return OkStatus();
}

Status sDevice::CheckTasks(const Context& ctx, const model::CheckTasksInput&) {
  const int64_t now = clock_.NowSec();
  ASSIGN_OR_RETURN(std::vector<Var> members,
                   cache_->ZRange(ctx, kTaskSet, "0", Below(now),
                                  {cache::ZRangeOptions{.by_score = true}}));
  if (members.empty()) return OkStatus();

  // uid -> its due tasks in the order read
  std::map<std::string, std::vector<model::TaskData>> due;
  for (const Var& member : members) {
    const std::string key = member.String();
    std::optional<model::TaskData> task = LoadTask(cache_, ctx, key);
    if (!task) {
      VLOG_WARN("CheckTaskSync {} get data expired", key);
      continue;
    }
    due[task->Uid].push_back(std::move(*task));
  }

  Status last = OkStatus();
  // With no task left to send the range is cleared at once; searching an
  // empty uid list would match every device.
  if (!due.empty()) {
    std::vector<std::string> uids;
    uids.reserve(due.size());
    for (const auto& entry : due) uids.push_back(entry.first);
    ASSIGN_OR_RETURN(std::vector<model::Device> online,
                     OnlineUids(ctx, uids, DeviceType::kNone));
    std::set<std::string> online_uids;
    for (const model::Device& d : online) online_uids.insert(d.Uid);
    // A device announced online a moment ago may still have an offline row
    // (rows are written in batches after the announcement): the tracker's
    // word counts, or a task added on the announcement would be dropped.
    for (const std::string& uid : uids) {
      if (online_uids.contains(uid)) continue;
      if (Result<bool> live = online_.IsOnline(ctx, uid); live && *live) {
        online_uids.insert(uid);
      }
    }
    // Nobody online: every due task waits for the next sweep. Once one
    // device is online the due tasks of the others are dropped below
    // (intended: a sweep either leaves all or settles all).
    if (online_uids.empty()) return OkStatus();

    const cache::ZAddOptions requeue{.xx = true, .gt = true};
    for (auto& [uid, tasks] : due) {
      if (!online_uids.contains(uid)) continue;
      std::vector<sender::Message> messages;
      messages.reserve(tasks.size());
      for (model::TaskData& t : tasks) {
        ++t.TryTimes;
        if (t.MaxRetryTimes == 0 || t.TryTimes < t.MaxRetryTimes) {
          (void)cache_->Set(ctx, DataKey(t.TaskKey), Var(Json(t)),
                            DataExpiry(t.RetryInterval));
          // XX: an acknowledgement during the sweep keeps it removed.
          (void)cache_->ZAdd(
              ctx, kTaskSet, &requeue, t.TaskKey,
              static_cast<double>(clock_.NowSec() + t.RetryInterval));
        }
        messages.push_back({t.ServiceName, t.ServiceData});
      }
      last = sender::Send(ctx, NodeType::kNone, uid, std::move(messages));
    }
  }

  Result<int64_t> removed =
      cache_->ZRemRangeByScore(ctx, kTaskSet, "0", Below(now));
  if (removed && *removed > 0) VLOG_DEBUG("CheckTaskSync Rem {}", *removed);
  return last;
}

}  // namespace vek::iot::device
