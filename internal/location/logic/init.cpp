/*
 * Starts and stops the module's background work and reacts to devices going on and off line. Init
 * migrates stored data first, then subscribes to online events, starts the debug UDP input if a
 * debug tag is set, and ends by adding the repeating backup job. Short device requests are made
 * directly in the event handler, while gateway and engine work is handed to a Go. The job and the
 * UDP input are kept in one process-wide state behind a mutex, from which StopModule takes them;
 * its stop flag also ends a UDP start that is still waiting.
 */
#include "internal/location/logic/init.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/utils/executor/task_pool.h"
#include "internal/service/services.h"
#include "utility/options/options.h"

namespace vek::location {

namespace {

namespace model = iot::model;

constexpr char kOutputSetting[] = "open.tag.location.output";
constexpr char kZeroDimSetting[] = "open.enable.zero.dim.location";

// The module's running parts, process-wide: the backup job and the UDP
// input. mu guards every member.
struct Running {
  std::mutex mu;
  std::condition_variable cv;  // wakes the UDP input's wait on a stop
  // Set by StopModule and cleared by Init; StartDebugUdp reads it both during its wait and after
  // the open.
  bool stopping = false;
  // Not owned. It is the timer the job was added to, possibly the caller's, and the job has to be
  // cancelled on that same one.
  Timer* timer = nullptr;
  std::optional<Timer::JobId> backup_job;
  // Null until the input is open and its reader started, and again after a stop.
  std::unique_ptr<DebugUdpInput> udp;
};

Running& State() {
  static Running* state = new Running();  // never destroyed: tasks use it
  return *state;
}

// The result is dropped, so a request that cannot be queued does not keep the caller from its next
// step.
void AddTask(const Context& ctx, const std::string& uid, const char* service,
             int64_t interval_sec, int64_t tries) {
  model::AddDeviceTaskInput in;
  in.Uid = uid;
  in.ServiceName = service;
  in.RetryInterval = interval_sec;
  in.MaxTryTimes = tries;
  (void)service::Device().AddTask(ctx, in);
}

void ValidAllMaps(const Context& ctx) {
  (void)service::Location().Valid(ctx, ValidParamInput{});
}

// Runs as a task, in this order: validation first, then the status request, then an upgrade
// request that names the anchor type and no single device.
void GatewayOnline(const Context& ctx, const std::string& uid) {
  ValidAllMaps(ctx);
  AddTask(ctx, uid, "ReadStatus", 5, 5);
  model::UpgradeDeviceFirmwareInput up;
  up.NodeType = NodeType::kNone;
  up.DeviceType = DeviceType::kAnchor;
  (void)service::Device().UpgradeFirmware(ctx, up);
}

// Runs `fn` on `go`, logging what it throws as "<what>: <exception>".
void GoLogged(const Go& go, const char* what, std::function<void()> fn) {
  // The task holds `what` as a bare pointer, so it must outlive the task; the callers pass string
  // literals.
  go([what, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      VLOG_ERROR("{}: {}", what, e.what());
    } catch (...) {
      VLOG_ERROR("{}: unknown exception", what);
    }
  });
}

// The online work of a gateway or an engine is short: a task of the pool.
Go DefaultGo() {
  return
      [](std::function<void()> fn) { DefaultTaskPool().Submit(std::move(fn)); };
}

// Waits kDebugUdpDelay (ends early on a stop), opens the input and starts
// its reader. A failure to open is logged and leaves the input closed.
void StartDebugUdp(const Context& ctx, const Clock& clock,
                   const std::function<void(DebugUdpInput&)>& opened) {
  Running& st = State();
  {
    // The lock covers the wait only and is given up at the end of the block, before the slower
    // work of opening the input.
    std::unique_lock lock(st.mu);
    const auto deadline = clock.MonotonicNow() + kDebugUdpDelay;
    // True means that a stop came before the deadline, so nothing is opened.
    if (WaitUntil(clock, st.cv, lock, deadline, [&] { return st.stopping; })) {
      return;
    }
  }
  const std::string tag = options::GetDebugTag(ctx);
  const std::string host =
      options::ConfigOnly(ctx, "udp.test.host").value_or(kDebugUdpDefaultHost);
  auto input = DebugUdpInput::Open(host, options::GetUdpTestPort(ctx));
  if (!input) {
    VLOG_WARN("debug tag udp expect {}", input.error());
    return;
  }
  VLOG_INFO("debug tag udp input on {}:{} for {}", host, (*input)->port(), tag);
  (*input)->Start(ctx, tag, [](const Context& c, const Json& event) {
    // A position that is refused is logged and dropped; the reader goes on with the next one.
    if (auto st = service::Location().ProcessPosEvent(c, event); !st) {
      VLOG_WARN("debug tag udp position err {}", st.error());
    }
  });
  // Taken before the move below, which leaves `input` without its object.
  DebugUdpInput* raw = input->get();
  {
    std::lock_guard lock(st.mu);
    // The check and the handover share one lock. A stop that came during the open found no input
    // in the state, so it has to be noticed here; a later stop finds the input and stops it.
    if (st.stopping) return;  // the input stops as it goes out of scope
    st.udp = std::move(*input);
  }
  if (opened) opened(*raw);
}

}  // namespace

// A failed check is logged and not returned, so the next attempt is simply the timer's next run.
bool RunBackupOnce(const Context& ctx) {
  RunGuarded("check backup", [&] {
    if (auto s = service::Location().CheckBackup(ctx); !s) {
      VLOG_ERROR("check backup err {}", s.error());
    }
  });
  return true;  // the job never ends
}

// Each entry is a key, its value and a second document with a display name and a debug flag. The
// switches all start as false.
std::vector<system::Config> DefaultLocationSettings() {
  return {
      {kOutputSetting,
       Json{{"enablePosApiUidUpper", false},
            {"enableAnchorSignal", false},
            {"enableRaw", false},
            {"identifier", ""}},
       Json{{"name", "tag.location.output"}, {"debug", true}}},
      {kZeroDimSetting, Json{{"enable", false}},
       Json{{"name", "enable.zero.dim.location"}, {"debug", true}}},
  };
}

// Going offline is handled alike for every type, before the switch. For anchors and tags the calls
// are made on the thread that delivers the event.
void OnDeviceOnline(const Context& ctx, const device_online::EventMsg& msg,
                    const Go& go) {
  const std::string& uid = msg.Uid;
  if (!msg.Online) {
    (void)service::Location().ProcessDeviceOffline(ctx,
                                                   {msg.DeviceModel.Type, uid});
    return;
  }
  switch (msg.DeviceModel.Type) {
    case DeviceType::kAnchor:
      AddTask(ctx, uid, "ReadDeviceInfo", 5, 5);
      AddTask(ctx, uid, "ReadNetParam", 5, 5);
      return;
    case DeviceType::kTag:
      (void)service::Device().SyncParam(ctx, {uid, {"TagParam"}});
      // A tag gets 3 tries 15 seconds apart, where an anchor gets 5 tries 5 seconds apart.
      AddTask(ctx, uid, "ReadDeviceInfo", 15, 3);
      return;
    case DeviceType::kSoftGateway:
      // The capture copies the uid itself, not the reference, because the message may be gone by
      // the time the task runs.
      GoLogged(go, "process gateway online exception",
               [ctx, uid] { GatewayOnline(ctx, uid); });
      return;
    case DeviceType::kLocationEngine:
      GoLogged(go, "process location online exception",
               [ctx] { ValidAllMaps(ctx); });
      return;
    // The remaining types need no work when they come online.
    default:
      return;
  }
}

// Only a failed migration makes this fail, and then nothing has been subscribed or started. Later
// errors are logged or dropped, and the start goes on.
Status Init(const Context& ctx, InitDeps deps) {
  ILocation& loc = service::Location();
  if (auto s = loc.Migrate(ctx); !s) {
    return Errorf(Code::kInternalError, "migrate old data err {}",
                  s.error().ToString());
  }
  // Has to be read before the move on the next line; the UDP start below still needs to know whose
  // Go it is.
  const bool own_go = !deps.go;
  Go go = own_go ? DefaultGo() : std::move(deps.go);
  auto subscribe = deps.subscribe_online
                       ? std::move(deps.subscribe_online)
                       : [](const Context& c, device_online::Handler h) {
                           device_online::Subscribe(c, std::move(h));
                         };
  // The handler outlives this call, so it holds copies of the context and the Go.
  subscribe(ctx, [ctx, go](const device_online::EventMsg& msg) {
    OnDeviceOnline(ctx, msg, go);
  });
  loc.ShowAnchorDiag(ctx);
  loc.ShowTagDiag(ctx);
  if (auto s = loc.ValidAllMapWall(ctx); !s) {
    VLOG_WARN("valid all map wall err {}", s.error());
  }
  {
    // Must come before the UDP start: a flag left from an earlier StopModule would end its wait at
    // once.
    std::lock_guard lock(State().mu);
    State().stopping = false;
  }
  if (!options::GetDebugTag(ctx).empty()) {
    const Clock* clock = deps.clock ? deps.clock : &DefaultClock();
    // The clock is captured as a pointer, so one passed in `deps` must live until the start is
    // done.
    auto start = [ctx, clock, opened = std::move(deps.udp_opened)] {
      StartDebugUdp(ctx, *clock, opened);
    };
    // The start waits its delay: once per program, on a thread of its own
    // rather than a worker of the pool.
    if (own_go) {
      GoGuarded("location debug udp", std::move(start));
    } else {
      // A caller's Go gets the start as well; if it runs work in place, Init stays here until the
      // wait ends.
      go(std::move(start));
    }
  }
  IConfig& config = service::Config();
  (void)config.DeleteConfig(ctx, {{kOldAnchorsSetting}});
  (void)config.Add(ctx, {DefaultLocationSettings()});

  Timer* timer = deps.timer ? deps.timer : &DefaultTimer();
  const Timer::JobId id = timer->Add("location backup", kBackupEvery,
                                     [ctx] { return RunBackupOnce(ctx); });
  // The timer and the id are stored together, since StopModule cancels only when it finds both.
  std::lock_guard lock(State().mu);
  State().timer = timer;
  State().backup_job = id;
  return OkStatus();
}

// May be called before Init or twice: it then finds no job and no input and only sets the flag
// again.
void StopModule() {
  Running& st = State();
  std::unique_ptr<DebugUdpInput> udp;
  {
    std::lock_guard lock(st.mu);
    // Changed under the mutex that the UDP wait uses for its check, so the wake-up cannot fall
    // between that check and the sleep.
    st.stopping = true;
    st.cv.notify_all();
    if (st.timer && st.backup_job) st.timer->Cancel(*st.backup_job);
    st.backup_job.reset();
    st.timer = nullptr;
    udp = std::move(st.udp);
  }
  // Stopped after the lock is released, so nobody has to wait for the mutex while the input shuts
  // down.
  if (udp) udp->Stop();
}

}  // namespace vek::location
