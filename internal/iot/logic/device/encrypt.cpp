/*
 * Sends the same key message to devices once a second for as long as one cache key exists. Start
 * takes that key, checks the named devices, resets the status hash and queues the first cycle;
 * each cycle looks at the key, sends, renews it and queues the next. Stop merely deletes the key,
 * so the cache is the only signal between the two. The queued tasks share ownership of the state,
 * so a chain can outlive its EncryptRollout object.
 */
#include "internal/iot/logic/device/encrypt.h"

#include <utility>

#include "common/core/log.h"
#include "common/utils/executor/task_pool.h"

namespace vek::iot::device {
namespace {

constexpr size_t kKeyLen = 32;
constexpr char kFiller = '0';
constexpr std::chrono::seconds kLockExpiry{3};
constexpr std::chrono::milliseconds kCyclePause{1000};
constexpr char kUidsField[] = "deviceUids";

}  // namespace

std::string PadEncryptKey(const std::string& key, bool pad_empty) {
  // Only shorter keys get past this line, so the resize below can only grow: "abc" gains 29
  // fillers, a 40-byte key is returned untouched.
  if (key.size() >= kKeyLen || (key.empty() && !pad_empty)) return key;
  std::string out = key;
  out.resize(kKeyLen, kFiller);
  return out;
}

struct EncryptRollout::Shared {
  explicit Shared(EncryptDeps d) : deps(std::move(d)) {
    // Filled in once here so that Next can use it without a null check.
    if (!deps.after) deps.after = RunAfterUntilStop();
  }

  // The targets and the message of one rollout.
  struct Run {
    std::vector<std::string> uids;
    Json data;
  };

  // Waits a second, then sends one cycle and waits again while the lock
  // lives. The waits are entries of the delay queue: no thread waits.
  static void Next(const std::shared_ptr<Shared>& s,
                   const std::shared_ptr<const Run>& run) {
    // Both lambdas hold `s`, which keeps the dependencies' holder alive while the task waits. The
    // second runs when the process stop ends the wait, and removes the callback that no later
    // cycle would remove.
    ContinueAfter(
        s->deps.after, kCyclePause, [s, run] { Cycle(s, run); },
        [s] { (void)s->deps.callbacks.RemoveCallback(kEncryptCallback); });
  }

  static void Cycle(const std::shared_ptr<Shared>& s,
                    const std::shared_ptr<const Run>& run) {
    try {
      Context ctx;
      EncryptDeps& deps = s->deps;
      Result<std::optional<Var>> lock = deps.cache->Get(ctx, kEncryptDoingKey);
      // Only a successful read that finds no key ends the rollout. A failed read does not count as
      // expiry, so the cycle still sends.
      if (lock && !lock->has_value()) {
        (void)deps.callbacks.RemoveCallback(kEncryptCallback);
        return;
      }
      // The results of both sends are dropped: a refused message does not end the rollout, as the
      // next cycle sends it again.
      if (!run->uids.empty()) {
        model::AsyncBatchInvokeDeviceServiceInput in{run->uids, kEncryptService,
                                                     run->data};
        model::AsyncBatchInvokeDeviceServiceOutput out;
        (void)deps.device.AsyncBatchInvokeService(ctx, in, out);
      } else {
        model::MulticastDeviceServiceInput in;
        in.GatewayDeviceType = DeviceType::kGateway;
        in.GroupType = DeviceType::kNone;
        in.Name = kEncryptService;
        in.Data = run->data;
        (void)deps.device.MulticastDeviceService(ctx, in);
      }
      (void)deps.cache->UpdateExpire(ctx, kEncryptDoingKey, kLockExpiry);
    } catch (const std::exception& e) {
      VLOG_ERROR("device encrypt exception: {}", e.what());
      // No further cycle is queued, so nothing renews the lock and it runs out within 3 s.
      return;
    }
    Next(s, run);
  }

  EncryptDeps deps;
};

EncryptRollout::EncryptRollout(EncryptDeps deps)
    : s_(std::make_shared<Shared>(std::move(deps))) {}

Status EncryptRollout::Start(const Context& ctx,
                             const StartDeviceEncryptInput& in) {
  EncryptDeps& d = s_->deps;
  // Taken before the checks, so that of two simultaneous starts only one goes on to search and
  // touch the status hash.
  ASSIGN_OR_RETURN(bool locked, d.cache->SetIfNotExist(ctx, kEncryptDoingKey,
                                                       Var(1), kLockExpiry));
  if (!locked) return Error(Code::kOperationFailed, kEncryptingInProgress);
  if (!in.DeviceUids.empty()) {
    model::SearchDevicesInput search;
    search.Uids = in.DeviceUids;
    search.Online = true;
    search.page_size = 0;  // every match
    ASSIGN_OR_RETURN(model::SearchDevicesOutput found,
                     d.device.Search(ctx, search));
    // Compares counts only: two uids with one of them offline give 1 record against 2 and are
    // refused.
    if (found.Records.size() != in.DeviceUids.size()) {
      return Error(Code::kInvalidParameter, kPartDeviceNotOnline);
    }
  }
  // HSet alone would leave the device fields of an earlier rollout in the hash, hence the removal
  // first.
  RETURN_IF_ERROR(d.cache->Remove(ctx, {kEncryptStatusKey}));
  RETURN_IF_ERROR(d.cache->HSet(ctx, kEncryptStatusKey,
                                {{kUidsField, Var(Json(in.DeviceUids))}}));

  const Json data = {{"oldKey", PadEncryptKey(in.OldKey, true)},
                     {"newKey", PadEncryptKey(in.NewKey, false)}};
  // An empty handler that takes over the name from whatever was registered under it before.
  d.callbacks.RegisterCallback(ctx, kEncryptCallback,
                               [](const Context&, const Json&) {});
  Shared::Next(s_, std::make_shared<const Shared::Run>(
                       Shared::Run{in.DeviceUids, data}));
  return OkStatus();
}

Status EncryptRollout::Stop(const Context& ctx) {
  RETURN_IF_ERROR(s_->deps.cache->Remove(ctx, {kEncryptDoingKey}));
  return OkStatus();
}

Status EncryptRollout::Read(const Context& ctx, EncryptStatus& out) {
  out = {};
  Result<std::optional<Var>> lock = s_->deps.cache->Get(ctx, kEncryptDoingKey);
  if (!lock) {
    return Error(Code::kOperationFailed, "", lock.error().ToString());
  }
  out.Doing = lock->has_value();
  ASSIGN_OR_RETURN(std::vector<Var> pairs,
                   s_->deps.cache->HGetAll(ctx, kEncryptStatusKey));
  // The reply is a flat list of field, value, field, value. For example "deviceUids", [...], "a1",
  // 1 yields one device, a1 with status 1. The bound i + 1 keeps a field without a value from
  // being read past the end.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string uid = pairs[i].String();
    if (uid == kUidsField) continue;
    out.Devices.push_back({uid, "", pairs[i + 1].Int64()});
  }
  return OkStatus();
}

}  // namespace vek::iot::device
