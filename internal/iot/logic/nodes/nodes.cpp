/*
 * Runs timed recordings whose state lives in one expiring cache entry. A start claims the entry,
 * fills it with the state and a fresh token, launches the recorder and queues the first check.
 * Each check either renews the entry and queues the next one, or ends the recording. Stopping only
 * removes the entry, and the task reacts at its next check, so the entry is the signal between the
 * callers and the task. Status is read from the same entry, and the serial-port calls just answer
 * that they are not supported.
 */
#include "internal/iot/logic/nodes/nodes.h"

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <utility>

#include "common/core/cause.h"
#include "common/core/log.h"
#include "common/utils/executor/task_pool.h"
#include "common/utils/json/parse.h"
#include "internal/iot/logic/nodes/record_files.h"
#include "internal/service/services.h"
#include "utility/options/options.h"

namespace vek::iot::nodes {
namespace {

using std::chrono::seconds;
using RecordStatusRecord = vek::nodes::RecordStatus;

// Must stay well above kCheckPause: with a check each second, a late or failed renewal still
// leaves time for another. If the task dies, the entry is gone after 3 s and a new start can claim
// it.
constexpr seconds kEntryExpiry{3};
// The entry's life while the recorder starts, which on a busy machine can
// take longer than kEntryExpiry; the 3 s rule holds again once it ran.
constexpr seconds kStartAllowance{60};
constexpr std::chrono::milliseconds kCheckPause{1000};

Error InProgress() {
  return Error(Code::kOperationFailed, kRecordingInProgress);
}

// 128 random bits as hex.
std::string NewToken() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

// The state object of an entry's value; an empty object for "{}" and for
// anything that does not read as an object.
Json StateOf(const std::optional<Var>& v) {
  if (!v || v->IsNil()) return Json::object();
  Result<Json> j = utils::ParseJson(v->String());
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// A missing member or one that is not an integer reads as 0, so a malformed entry does not throw.
int64_t IntMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Returns "" when there is no token, as in the bare "{}" of a claim. It cannot match a real token,
// since NewToken yields at least 32 characters.
std::string TokenOf(const Json& j) {
  auto it = j.find("token");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Held by shared_ptr from sNodes and from each queued check, so a pending task can still use the
// dependencies after sNodes is destroyed. The clock is only a reference and must outlive them all.
struct sNodes::Shared {
  explicit Shared(NodesDeps d) : deps(std::move(d)) {
    if (!deps.record_dir) deps.record_dir = options::GetRecordDevicePath;
    if (!deps.mq_addr) deps.mq_addr = options::GetMqAddr;
    if (!deps.after) deps.after = RunAfterUntilStop();
  }

  // The recording task of the start that drew `token`: a check a second,
  // each an entry of the delay queue, so a recording holds no thread.
  struct Run {
    std::shared_ptr<Recorder> rec;
    std::string token;
    int64_t start = 0;
    int64_t duration = 0;
  };

  static void Next(const std::shared_ptr<Shared>& s,
                   const std::shared_ptr<const Run>& run) {
    ContinueAfter(
        s->deps.after, kCheckPause, [s, run] { Check(s, run); },
        [s, run] { End(*s, *run); });
  }

  // Goes on while the entry is this start's and its time has not run out.
  static void Check(const std::shared_ptr<Shared>& s,
                    const std::shared_ptr<const Run>& run) {
    try {
      Context ctx;
      NodesDeps& deps = s->deps;
      Result<std::optional<Var>> v = deps.cache->Get(ctx, kRecordingKey);
      bool ended = false;
      // A failed read does not count as ended: one store error must not cut a recording short, and
      // the time limit below still applies.
      if (v) {
        const Json state = StateOf(*v);
        ended = state.empty() || TokenOf(state) != run->token;
      }
      // The comparison is strict. With start 100 and duration 5, the check at 105 goes on and the
      // one at 106 ends the recording.
      if (ended || deps.clock.NowSec() > run->start + run->duration) {
        End(*s, *run);
        return;
      }
      if (auto st = deps.cache->UpdateExpire(ctx, kRecordingKey, kEntryExpiry);
          !st) {
        VLOG_WARN("renew recording state fail, err = {}", st.error());
      }
    } catch (const std::exception& e) {
      VLOG_ERROR("device record exception: {}", e.what());
      return;
    }
    Next(s, run);
  }

  // Closes the recorder and removes the entry while it is still this
  // start's.
  static void End(Shared& s, const Run& run) {
    try {
      Context ctx;
      // The recorder is closed before the entry is touched, so it ends even if the store fails,
      // and an entry removed here is not free for a new start while the old recorder runs.
      run.rec->Close();
      Result<std::optional<Var>> v = s.deps.cache->Get(ctx, kRecordingKey);
      if (v && TokenOf(StateOf(*v)) == run.token) {
        (void)s.deps.cache->Remove(ctx, {kRecordingKey});
      }
    } catch (const std::exception& e) {
      VLOG_ERROR("device record exception: {}", e.what());
    }
  }

  NodesDeps deps;
};

sNodes::sNodes() : sNodes(NodesDeps{cache::Default(), DefaultClock()}) {}

sNodes::sNodes(NodesDeps deps)
    : s_(std::make_shared<Shared>(std::move(deps))) {}

Status sNodes::Close(const Context&, const std::string&, const std::string&) {
  return Error(Code::kNotSupported);
}

Status sNodes::Open(const Context&, const std::string&, const std::string&) {
  return Error(Code::kNotSupported);
}

Result<std::vector<std::string>> sNodes::QuerySerialPort(const Context&) {
  return Error(Code::kNotSupported);
}

// The order matters: claim first, so that of two concurrent starts only one goes on, then the
// directory, the full state, the recorder and last the task. An early return after the claim
// removes nothing; the entry's expiry frees it.
Status sNodes::StartRecord(const Context& ctx, int32_t duration,
                           const std::vector<std::string>& device_uids) {
  NodesDeps& d = s_->deps;
  Result<bool> claimed =
      d.cache->SetIfNotExist(ctx, kRecordingKey, Var("{}"), kEntryExpiry);
  // A store error gives the same answer as a claim held by another recording.
  if (!claimed || !*claimed) return InProgress();

  const std::string dir = d.record_dir(ctx);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return WithPlainCause(Code::kOperationFailed, "", ec,
                          fmt::format("create {}: {}", dir, ec.message()));
  }

  // Taken before the recorder is launched, so the launch time counts towards the duration.
  const int64_t start = d.clock.NowSec();
  const std::string token = NewToken();
  Json state = {{"startTime", start}, {"duration", duration}};
  if (!device_uids.empty()) state["deviceUids"] = device_uids;
  state["token"] = token;
  // Replaces "{}" and its 3 s expiry. No task renews the entry yet, so it needs the longer
  // allowance to last through the launch.
  RETURN_IF_ERROR(
      d.cache->Set(ctx, kRecordingKey, Var(state.dump()), kStartAllowance));

  std::vector<std::string> args = {"--log_level",  "info",       "--mq_addr",
                                   d.mq_addr(ctx), "--data_dir", dir,
                                   "--topics"};
  args.insert(args.end(), kRecordTopics.begin(), kRecordTopics.end());
  Result<std::shared_ptr<Recorder>> rec =
      d.start_recorder ? d.start_recorder(ctx, args)
                       : Result<std::shared_ptr<Recorder>>(
                             Error(Code::kOperationFailed, "no recorder"));
  // Back to the 3 s rule (a stop meanwhile has removed the entry already).
  if (Result<std::optional<Var>> v = d.cache->Get(ctx, kRecordingKey);
      v && TokenOf(StateOf(*v)) == token) {
    if (auto st = d.cache->UpdateExpire(ctx, kRecordingKey, kEntryExpiry);
        !st) {
      VLOG_WARN("renew recording state fail, err = {}", st.error());
    }
  }
  // Tested only after the expiry was shortened, so a failed launch blocks new starts for 3 s and
  // not for the whole allowance.
  if (!rec) {
    return WithPlainCause(Code::kOperationFailed, "", rec.error());
  }
  // The first check comes one pause later. If the entry was removed during the launch, that check
  // finds it gone and closes the recorder.
  Shared::Next(s_, std::make_shared<const Shared::Run>(
                       Shared::Run{std::move(*rec), token, start, duration}));
  return OkStatus();
}

// Status shows the stop at once, but the recorder runs on until the task's next check, about a
// second at most in normal running.
Status sNodes::StopRecord(const Context& ctx) {
  RETURN_IF_ERROR(s_->deps.cache->Remove(ctx, {kRecordingKey}));
  return OkStatus();
}

Result<RecordStatusRecord> sNodes::RecordStatus(const Context& ctx) {
  Result<std::optional<Var>> v = s_->deps.cache->Get(ctx, kRecordingKey);
  if (!v) return WithPlainCause(Code::kOperationFailed, "", v.error());
  const Json state = StateOf(*v);
  RecordStatusRecord out;
  // Covers no entry and the bare "{}" of a claim: until the state is filled in, a start is
  // reported as not recording.
  if (state.empty()) return out;
  out.recording = true;
  out.start_time = IntMember(state, "startTime");
  // Here duration is the time elapsed so far; the requested length goes into total_duration.
  out.duration = s_->deps.clock.NowSec() - out.start_time;
  out.total_duration = IntMember(state, "duration");
  if (auto it = state.find("deviceUids"); it != state.end() && it->is_array()) {
    for (const Json& u : *it) {
      if (u.is_string()) out.device_uids.push_back(u.get<std::string>());
    }
  }
  return out;
}

Result<vek::nodes::RecordFile> sNodes::DownloadRecordFile(const Context& ctx) {
  return NewestRecording(s_->deps.record_dir(ctx));
}

void RegisterNodes(std::shared_ptr<sNodes> nodes) {
  service::RegisterNodes(std::move(nodes));
}

}  // namespace vek::iot::nodes
