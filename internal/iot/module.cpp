/*
 * Brings the device module up and down, and passes its events and acknowledgements on to the
 * location service, the websocket hub and the open API. InitModule registers two callbacks as its
 * last step; from then on they call FanOutEvent and FanOutAck, which look the name up in a fixed
 * table, build a message and hand it on. The ids of started jobs go into one process-wide list
 * guarded by a mutex, which StopModule empties.
 */
#include "internal/iot/module.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/core/log.h"
#include "common/utils/json/encode.h"
#include "internal/iot/job/jobs.h"
#include "internal/iot/protocol/kx/start.h"
#include "internal/iot/protocol/start.h"
#include "internal/service/services.h"

namespace vek::iot {

namespace {

struct NamedRoute {
  std::string_view name;
  Route route;
};

// Names are matched exactly, case included, and a name missing here is dropped without a log line,
// so a new event must be added to this table to leave the module.
constexpr std::array kEventRoutes{
    NamedRoute{"Pos", Route::kLocation},
    NamedRoute{"Alarm", Route::kWeb},
    NamedRoute{"TransmitData", Route::kWebAndOpen},
    NamedRoute{"DeviceTransmitData", Route::kWebAndOpen},
    NamedRoute{"FormatTransmitData", Route::kWebAndOpen},
    NamedRoute{"Call", Route::kWebAndOpen},
    NamedRoute{"CancelCall", Route::kWebAndOpen},
    NamedRoute{"SOS", Route::kWebAndOpen},
    NamedRoute{"CancelSOS", Route::kWebAndOpen},
    NamedRoute{"TagImu", Route::kWebAndOpen},
    NamedRoute{"TagAttitude", Route::kWebAndOpen},
};

// Kept apart from the event table: "FindAck" has a route as an acknowledgement but none as an
// event.
constexpr std::array kAckRoutes{
    NamedRoute{"FindAck", Route::kWeb},
    NamedRoute{"RestartAck", Route::kWeb},
    NamedRoute{"ResetParamAck", Route::kWeb},
    NamedRoute{"AnchorTrySyncAck", Route::kWeb},
    NamedRoute{"ReadRestartInfoAck", Route::kWeb},
    NamedRoute{"ReadAssertInfoAck", Route::kWeb},
    NamedRoute{"ClearRestartInfoAck", Route::kWeb},
    NamedRoute{"ClearAssertInfoAck", Route::kWeb},
    NamedRoute{"TempEnableTagUwbInterfaceAck", Route::kWeb},
    NamedRoute{"ReadHardwareInfoAck", Route::kWeb},
    NamedRoute{"ReadDeviceInfoAck", Route::kWeb},
    NamedRoute{"CallAck", Route::kWebAndOpen},
    NamedRoute{"CancelCallAck", Route::kWebAndOpen},
    NamedRoute{"WarnAck", Route::kWebAndOpen},
    NamedRoute{"CancelWarnAck", Route::kWebAndOpen},
};

template <size_t N>
Route Find(const std::array<NamedRoute, N>& table, std::string_view name) {
  // A linear scan in which the first match wins, so a duplicate entry further down would have no
  // effect.
  auto it = std::ranges::find(table, name, &NamedRoute::name);
  return it == table.end() ? Route::kNone : it->route;
}

// {"uid", "deviceName", "userData" when it has a key}: the part of an
// outgoing message that names the device.
Json DeviceHeader(const Context& ctx, const std::string& uid) {
  // "deviceName" is set before the lookup so that a failed lookup still gives a message with the
  // key in it, holding an empty text.
  Json msg = {{"uid", uid}, {"deviceName", ""}};
  auto found = service::Device().LoadDeviceNameAndUserData(ctx, {uid});
  if (!found) return msg;
  msg["deviceName"] = found->Name;
  // Null, a list or {} as user data leaves the key out altogether.
  if (found->UserData.is_object() && !found->UserData.empty()) {
    msg["userData"] = found->UserData;
  }
  return msg;
}

void Push(const Context& ctx, const std::string& uid, std::string bytes) {
  // A failed push is only logged, so in FanOutEvent the websocket clients still get the message.
  if (auto st = service::OpenApi().PushJson(ctx, {uid, std::move(bytes)});
      !st) {
    VLOG_ERROR("push json err {}", st.error().ToString());
  }
}

// The periodic jobs of the running module, ended by StopModule.
struct StartedJobs {
  std::mutex mu;
  std::vector<std::pair<Timer*, Timer::JobId>> jobs;  // guarded by mu
};

StartedJobs& Started() {
  // Allocated once and never deleted, so the list stays usable even while other static objects are
  // being destroyed at exit.
  static auto* started = new StartedJobs();
  return *started;
}

// Uses the time zone of the process and gives an empty text when the time cannot be converted. A
// usual result such as "2023-11-14 22:13:20" has 19 characters, well within the buffer.
std::string LocalTimeText(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void FanOutEvent(const Context& ctx, ws::Hub& hub, const Json& e) {
  if (!e.is_object() || e.empty()) return;
  auto name_it = e.find("name");
  if (name_it == e.end() || !name_it->is_string()) return;
  // A reference into the event, not a copy, so it is valid only as long as the event is.
  const auto& name = name_it->get_ref<const std::string&>();
  const Route route = EventRoute(name);
  if (route == Route::kLocation) {
    // Handled before DeviceHeader is reached, so a position event costs no device lookup and no
    // encoding.
    if (auto st = service::Location().ProcessPosEvent(ctx, e); !st) {
      VLOG_ERROR("process pos event err {}", st.error().ToString());
    }
    return;
  }
  if (route == Route::kNone) return;
  const std::string uid = e.value("uid", "");
  Json msg = DeviceHeader(ctx, uid);
  msg["name"] = name;
  auto data = e.find("data");
  // An event without "data" still sends the key, as null.
  msg["data"] = data == e.end() ? Json() : *data;
  // Encoded once for both receivers. If it fails, neither of them gets the event.
  auto bytes = utils::EncodeStandard(msg);
  if (!bytes) {
    VLOG_ERROR("encode event {} of {} err {}", name, uid,
               bytes.error().ToString());
    return;
  }
  // The push takes a copy because the next statement moves the buffer into the hub; in the other
  // order the push would be handed a moved-from string.
  if (route == Route::kWebAndOpen) Push(ctx, uid, *bytes);
  hub.SendTextMessageForAll(std::move(*bytes));
}

void FanOutAck(const Context& ctx, ws::Hub& hub, const std::string& uid,
               const std::string& ack) {
  const Route route = AckRoute(ack);
  if (route == Route::kNone) return;
  const Json frame = {
      {"uid", uid}, {"name", "Ack"}, {"data", {{"reqId", ack}}}};
  VLOG_INFO("start send ack {} {}", uid, ack);
  // Sent before the device lookup, so the web frame neither waits for the name nor carries it.
  hub.SendJsonMessageForAll(frame);
  if (route != Route::kWebAndOpen) return;
  Json msg = DeviceHeader(ctx, uid);
  // The frame's keys win over those of the header. Only "uid" is in both, with the same value, so
  // "deviceName" and "userData" survive.
  msg.update(frame);
  auto bytes = utils::EncodeStandard(msg);
  // The web clients already have their frame here, so a failure loses only the open-API message.
  if (!bytes) {
    VLOG_ERROR("encode ack {} of {} err {}", ack, uid,
               bytes.error().ToString());
    return;
  }
  Push(ctx, uid, std::move(*bytes));
}

Route EventRoute(std::string_view name) { return Find(kEventRoutes, name); }
Route AckRoute(std::string_view name) { return Find(kAckRoutes, name); }

std::vector<system::Config> DefaultDeviceSettings() {
  return {
      {"open.device.log.live.duration",
       {{"days", 7}, {"hours", 0}},
       {{"name", "device.log.live.duration"}, {"debug", true}}},
      {"open.device.debug.log",
       {{"uid", ""}},
       {{"name", "device.debug.log"}, {"debug", true}}},
      {"open.device.firmware",
       {{"useLocal", false}},
       {{"name", "device.firmware"}}},
  };
}

device_online::Handler OnlineLogger(const Context& ctx, const Clock& clock) {
  // The context is copied but the clock is held by reference, so the clock must outlive the
  // subscription that keeps this handler.
  return [ctx, &clock](const device_online::EventMsg& msg) {
    model::AddDeviceLogInput in;
    in.Uid = msg.Uid;
    in.LogType = msg.Online ? "online" : "offline";
    // Read once and used for both the number and the text, so the two cannot fall on different
    // seconds.
    in.Time = clock.NowSec();
    in.Content = LocalTimeText(in.Time);
    in.DeviceType = static_cast<int64_t>(msg.DeviceModel.Type);
    if (auto st = service::Device().AddLog(ctx, in); !st) {
      VLOG_WARN("device_online.AddLog err:{}", st.error().ToString());
    }
  };
}

void RegisterFanOut(const Context& ctx, handler::Callbacks& callbacks,
                    std::shared_ptr<ws::Hub> hub) {
  // This lambda copies the pointer and the second one moves it. The copy has to come first, since
  // the move leaves `hub` empty.
  callbacks.RegisterCallback(
      ctx, "event",
      [hub](const Context& c, const Json& e) { FanOutEvent(c, *hub, e); });
  callbacks.RegisterAckCallback(
      ctx, "ack",
      [hub = std::move(hub)](const Context& c, const std::string& uid,
                             const std::string& ack) {
        FanOutAck(c, *hub, uid, ack);
      });
}

Status InitModule(const Context& ctx, ModuleDeps deps) {
  if (auto st = service::Device().Init(ctx, {}); !st) {
    // The code becomes kInternalError whatever it was, while the cause is passed on unchanged.
    return Error(Code::kInternalError,
                 fmt::format("iot migrate old data err {}", st.error().message),
                 st.error().cause);
  }
  if (auto st = service::Config().Add(ctx, {DefaultDeviceSettings()}); !st) {
    VLOG_WARN("device start: register default settings failed, {}",
              st.error().ToString());
  }
  const Clock& clock = deps.clock ? *deps.clock : DefaultClock();
  auto logger = OnlineLogger(ctx, clock);
  // Subscribed ahead of the protocol start, so that devices reported online from then on find the
  // logger in place.
  if (deps.subscribe_online) {
    deps.subscribe_online(ctx, std::move(logger));
  } else {
    device_online::Subscribe(ctx, std::move(logger));
  }
  if (deps.start_protocol) {
    deps.start_protocol(ctx);
  } else {
    protocol::Init(ctx);
  }
  Timer& timer = deps.timer ? *deps.timer : DefaultTimer();
  auto ids =
      deps.start_jobs ? deps.start_jobs(ctx, timer) : job::Init(ctx, timer);
  {
    StartedJobs& started = Started();
    std::lock_guard lock(started.mu);
    // The timer is stored beside each id because a job can be cancelled only on the timer that
    // runs it. That timer must still exist when StopModule is called.
    for (Timer::JobId id : ids) started.jobs.emplace_back(&timer, id);
  }
  RegisterFanOut(ctx, deps.callbacks ? *deps.callbacks : handler::Default(),
                 std::move(deps.hub));
  return OkStatus();
}

Status InitModule(const Context& ctx, std::shared_ptr<ws::Hub> hub) {
  ModuleDeps deps;
  deps.hub = std::move(hub);
  return InitModule(ctx, std::move(deps));
}

void StopModule() {
  std::vector<std::pair<Timer*, Timer::JobId>> jobs;
  {
    StartedJobs& started = Started();
    std::lock_guard lock(started.mu);
    // Taking the list out under the lock lets the cancelling run without it, and leaves an empty
    // list for a second call.
    jobs.swap(started.jobs);
  }
  for (auto [timer, id] : jobs) timer->Cancel(id);
  kx::Close();
}

}  // namespace vek::iot
