/*
 * Tests the module's routing, fan-out, online log and start-up order. The fan-out tests send
 * events through a callback registry and a hub to a websocket client on a local server, while
 * fakes stand in for the device service and the open API. The start-up tests run InitModule over
 * the settings store on a test database, with the other steps replaced by recorders that append to
 * a shared list. Services are swapped through scoped overrides held by the fixtures, so each test
 * gets its own.
 */
#include "internal/iot/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/testing/local_server.h"
#include "common/testing/log_capture.h"
#include "common/testing/schema_db.h"
#include "common/testing/ws_client.h"
#include "common/web/server.h"
#include "internal/cmd/web_start/web_start.h"
#include "internal/location/logic/location_base.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "internal/service/testing/fake_open_api.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::iot {
namespace {

using namespace std::chrono_literals;

// Records the address of every event it is handed.
class AddressLocation final : public location::LocationBase {
 public:
  Result<location::ProcessDeviceOfflineOutput> ProcessDeviceOffline(
      const Context&, const location::ProcessDeviceOfflineInput&) override {
    return location::ProcessDeviceOfflineOutput{};
  }
  Status ProcessPosEvent(const Context&, const Json& event) override {
    std::lock_guard lock(mu);
    // Only the address is kept. It serves for comparing and counting; the document belongs to the
    // caller and may be gone once the callback has returned.
    seen.push_back(&event);
    return OkStatus();
  }
  // Takes the mutex itself, so it must not be called while the test already holds `mu`.
  size_t Seen() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<const Json*> seen;
};

TEST(RouteTest, BothNameTables) {
  struct Case {
    const char* name;
    Route event;
    Route ack;
  };
  // Every name is looked up in both tables, so an entry put in the wrong one fails. The rows
  // without any route include near misses: "pos" differs from "Pos" only in case, and
  // "ReadStatusAck" resembles the listed read acknowledgements.
  const Case cases[] = {
      {"Pos", Route::kLocation, Route::kNone},
      {"Alarm", Route::kWeb, Route::kNone},
      {"TransmitData", Route::kWebAndOpen, Route::kNone},
      {"DeviceTransmitData", Route::kWebAndOpen, Route::kNone},
      {"FormatTransmitData", Route::kWebAndOpen, Route::kNone},
      {"Call", Route::kWebAndOpen, Route::kNone},
      {"CancelCall", Route::kWebAndOpen, Route::kNone},
      {"SOS", Route::kWebAndOpen, Route::kNone},
      {"CancelSOS", Route::kWebAndOpen, Route::kNone},
      {"TagImu", Route::kWebAndOpen, Route::kNone},
      {"TagAttitude", Route::kWebAndOpen, Route::kNone},
      {"AnchorRange", Route::kNone, Route::kNone},
      {"pos", Route::kNone, Route::kNone},
      {"", Route::kNone, Route::kNone},
      {"FindAck", Route::kNone, Route::kWeb},
      {"RestartAck", Route::kNone, Route::kWeb},
      {"ResetParamAck", Route::kNone, Route::kWeb},
      {"AnchorTrySyncAck", Route::kNone, Route::kWeb},
      {"ReadRestartInfoAck", Route::kNone, Route::kWeb},
      {"ReadAssertInfoAck", Route::kNone, Route::kWeb},
      {"ClearRestartInfoAck", Route::kNone, Route::kWeb},
      {"ClearAssertInfoAck", Route::kNone, Route::kWeb},
      {"TempEnableTagUwbInterfaceAck", Route::kNone, Route::kWeb},
      {"ReadHardwareInfoAck", Route::kNone, Route::kWeb},
      {"ReadDeviceInfoAck", Route::kNone, Route::kWeb},
      {"CallAck", Route::kNone, Route::kWebAndOpen},
      {"CancelCallAck", Route::kNone, Route::kWebAndOpen},
      {"WarnAck", Route::kNone, Route::kWebAndOpen},
      {"CancelWarnAck", Route::kNone, Route::kWebAndOpen},
      {"ReadStatusAck", Route::kNone, Route::kNone},
      {"WriteTagParamAck", Route::kNone, Route::kNone},
  };
  for (const Case& c : cases) {
    // The name is streamed because all rows fail on the same line and could not be told apart
    // otherwise.
    EXPECT_EQ(EventRoute(c.name), c.event) << c.name;
    EXPECT_EQ(AckRoute(c.name), c.ack) << c.name;
  }
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One answer for each outcome of the header: "t1" has a name and user data, "t2" a name and an
    // empty object, and any other uid is not found.
    dev_->OnLoadDeviceNameAndUserData(
        [](const model::LoadDeviceNameAndUserDataInput& in)
            -> Result<model::LoadDeviceNameAndUserDataOutput> {
          if (in.Uid == "t1") {
            return model::LoadDeviceNameAndUserDataOutput{"T1",
                                                          {{"room", "A1"}}};
          }
          if (in.Uid == "t2") {
            return model::LoadDeviceNameAndUserDataOutput{"T2", Json::object()};
          }
          return Error(Code::kNotFound, "device not found");
        });
    hub_ = std::make_shared<ws::Hub>(clock_);
    auto router = std::make_shared<web::Router>();
    cmd::BindWeb(*router, cmd::WebBindings{}, *hub_, clock_);
    // The shutdown hook holds its own share of the hub, so the hub is still there to close its
    // clients whenever the server shuts down.
    server_ = vek::testing::StartLocalServer(
        router, {}, [hub = hub_](web::Server& s) {
          s.AddShutdownHook([hub] { hub->CloseAll(); });
        });
    ASSERT_TRUE(server_);
    ws_ = vek::testing::WsClient::Connect(server_->port(), "/api/v1/ws");
    ASSERT_TRUE(ws_);
    // A received ping shows that the client is connected and being served. A message broadcast
    // before that could miss it and make the frame counts wrong.
    ASSERT_TRUE(ws_->ReadUntil(
        [](const Json& f) { return f.value("name", "") == "Ping"; }, 5s));
    // The same registration the start-up uses, so the tests below go the whole way from the
    // registry to the client.
    RegisterFanOut(ctx_, callbacks_, hub_);
  }

  // The raw frames (pings left out) sent before this call.
  std::vector<std::string> Frames() {
    // The marker goes through the same hub as the messages and so arrives behind them. Reading up
    // to it collects exactly what was sent before, without waiting for a silence.
    hub_->SendTextMessageForAll(R"({"name":"End"})");
    std::vector<std::string> frames;
    for (;;) {
      auto f = ws_->Read(5s);
      // Five seconds without a frame fails the test and returns what has been gathered, instead of
      // looping on.
      if (!f) {
        ADD_FAILURE() << "no end frame";
        return frames;
      }
      // Parsing does not throw here: a malformed frame has no name, is neither marker nor ping,
      // and so ends up in the result where the test sees it.
      auto j = Json::parse(*f, nullptr, false);
      const std::string name = j.is_object() ? j.value("name", "") : "";
      if (name == "End") return frames;
      // The raw text is kept, not the parsed value, so that a test can compare bytes with what was
      // pushed.
      if (name != "Ping") frames.push_back(*f);
    }
  }

  std::vector<open_api::PushJsonInput> Pushes() { return open_->Pushes(); }

  Context ctx_;
  FakeClock clock_;
  // Each fake is declared before the override that installs it, so it is built first and the
  // override ends first.
  std::shared_ptr<AddressLocation> location_ =
      std::make_shared<AddressLocation>();
  service::ScopedOverride<ILocation> scoped_location_{location_};
  std::shared_ptr<testing::FakeDevice> dev_ =
      std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped_dev_{dev_};
  std::shared_ptr<testing::FakeOpenApi> open_ =
      std::make_shared<testing::FakeOpenApi>();
  service::ScopedOverride<IOpenApi> scoped_open_{open_};
  handler::Callbacks callbacks_;
  // Members are destroyed in reverse order: the client goes before the server, and the server
  // before the fixture's share of the hub.
  std::shared_ptr<ws::Hub> hub_;
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<vek::testing::WsClient> ws_;
};

TEST_F(FanOutTest, ThePosEventGoesOnlyToTheLocationServiceAsTheVeryDocument) {
  // The registry builds the document once and hands it to every callback.
  const Json* first = nullptr;
  // A second callback under another key notes the address it is given; it must equal the one the
  // location service saw, which rules out a copy on the way.
  callbacks_.RegisterCallback(
      ctx_, "first", [&](const Context&, const Json& e) { first = &e; });
  callbacks_.ProcessEvent(ctx_, "t1", "Pos", {{"cnt", 1}});
  {
    // `seen` is read directly here, so the test locks the mutex itself and does not use Seen(),
    // which would lock it again.
    std::lock_guard lock(location_->mu);
    ASSERT_EQ(location_->seen.size(), 1u);
    EXPECT_EQ(location_->seen[0], first);
  }
  EXPECT_TRUE(Frames().empty());
  EXPECT_TRUE(Pushes().empty());
  // No device call means that the position route returned before the name lookup.
  EXPECT_TRUE(dev_->Calls().empty());
}

TEST_F(FanOutTest, ListedEventsReachTheWebClientsAndTheOpenApi) {
  const Json data = {{"level", 2}, {"text", "help"}};
  // ProcessEvent takes a name, so an event without one can be tried only by calling the body
  // directly.
  FanOutEvent(ctx_, *hub_, Json::object());
  // Has no route: of the four events sent, only "Alarm" and "SOS" may show up below.
  callbacks_.ProcessEvent(ctx_, "t1", "AnchorRange", data);
  callbacks_.ProcessEvent(ctx_, "t1", "Alarm", data);
  callbacks_.ProcessEvent(ctx_, "t1", "SOS", data);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  const Json expected = {{"uid", "t1"},
                         {"name", "Alarm"},
                         {"data", data},
                         {"deviceName", "T1"},
                         {"userData", {{"room", "A1"}}}};
  // Compared as parsed values, so the order of the keys does not matter.
  EXPECT_EQ(Json::parse(frames[0]), expected);
  Json sos = expected;
  sos["name"] = "SOS";
  EXPECT_EQ(Json::parse(frames[1]), sos);
  // "Alarm" stays inside; "SOS" goes out as the very bytes the browser got.
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].uid, "t1");
  // Compared as text, which holds only while one encoding serves both receivers.
  EXPECT_EQ(pushes[0].msg, frames[1]);
  // The push is built from uid and bytes alone, so the flag keeps its default.
  EXPECT_FALSE(pushes[0].debug);
  EXPECT_EQ(location_->Seen(), 0u);
}

TEST_F(FanOutTest, TheDeviceNameAndUserDataFollowTheRegistry) {
  // Two ways to have no user data: "t2" is known but holds an empty object, and "x9" is not found.
  // Both messages must still go out, to the web clients too.
  callbacks_.ProcessEvent(ctx_, "t2", "Call", {{"n", 1}});
  callbacks_.ProcessEvent(ctx_, "x9", "Call", {{"n", 2}});
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  const Json no_user_data = Json::parse(pushes[0].msg);
  EXPECT_EQ(no_user_data["deviceName"], "T2");
  EXPECT_FALSE(no_user_data.contains("userData"));
  const Json unknown = Json::parse(pushes[1].msg);
  EXPECT_EQ(unknown["deviceName"], "");
  EXPECT_EQ(unknown["uid"], "x9");
  EXPECT_FALSE(unknown.contains("userData"));
  EXPECT_EQ(Frames().size(), 2u);
}

TEST_F(FanOutTest, ListedAcknowledgementsReachTheWebClientsAndSomeTheOpenApi) {
  // One acknowledgement for each kind of route: none, web only, and web with the open API.
  callbacks_.ProcessAck(ctx_, "a1", "ReadStatusAck");
  callbacks_.ProcessAck(ctx_, "a1", "FindAck");
  callbacks_.ProcessAck(ctx_, "t1", "CallAck");
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(
      Json::parse(frames[0]),
      (Json{{"uid", "a1"}, {"name", "Ack"}, {"data", {{"reqId", "FindAck"}}}}));
  // "t1" has a name and user data, yet the web frame carries neither; they appear only in the push
  // checked below.
  EXPECT_EQ(
      Json::parse(frames[1]),
      (Json{{"uid", "t1"}, {"name", "Ack"}, {"data", {{"reqId", "CallAck"}}}}));
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].uid, "t1");
  EXPECT_EQ(Json::parse(pushes[0].msg), (Json{{"uid", "t1"},
                                              {"name", "Ack"},
                                              {"data", {{"reqId", "CallAck"}}},
                                              {"deviceName", "T1"},
                                              {"userData", {{"room", "A1"}}}}));
}

TEST(OnlineLoggerTest, OneRowPerEventAtOneMoment) {
  // Copied into a string before setenv, which may invalidate the returned pointer. Afterwards
  // `old_tz` serves only to tell whether the variable was set.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // The row's text is in local time, so a fixed zone is needed to compare it with a literal.
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so the change is applied explicitly.
  tzset();
  auto dev = std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped(dev);
  dev->OnAddLog([](const auto&) { return OkStatus(); });
  // Milliseconds: the extra 900 must be cut off, not rounded, giving 1700000000 seconds, which is
  // 22:13:20 UTC.
  FakeClock clock(1'700'000'000'900);
  auto log = OnlineLogger(Context(), clock);
  log({{DeviceType::kAnchor, ""}, "a1", false});
  log({{DeviceType::kTag, ""}, "t1", true});
  const auto rows = dev->AddLogCalls();
  ASSERT_EQ(rows.size(), 2u);
  model::AddDeviceLogInput offline;
  offline.Uid = "a1";
  offline.LogType = "offline";
  offline.Time = 1'700'000'000;
  offline.Content = "2023-11-14 22:13:20";
  offline.DeviceType = static_cast<int64_t>(DeviceType::kAnchor);
  // The whole row is compared, so the number, the text, the kind and the uid are all checked at
  // once.
  EXPECT_EQ(rows[0], offline);
  EXPECT_EQ(rows[1].LogType, "online");
  EXPECT_EQ(rows[1].DeviceType, static_cast<int64_t>(DeviceType::kTag));

  // The handler returns nothing, so a failing AddLog can be observed only through the captured
  // log.
  dev->OnAddLog([](const auto&) {
    return Status(Error(Code::kInternalError, "disk full"));
  });
  vek::testing::ScopedLogCapture capture;
  log({{DeviceType::kAnchor, ""}, "a1", true});
  EXPECT_TRUE(capture.HasLine("warning device_online.AddLog err:disk full"))
      << capture.Text();
  // An unset variable is removed again, since an empty TZ is not the same as none.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The start-up over the real settings store, with the protocol, the jobs
// and the subscription replaced by recorders.
class InitModuleTest : public ::testing::Test {
 protected:
  // The store is built from `db_` and `clock_`, which are declared above `config_` and are
  // therefore ready by then.
  InitModuleTest()
      : config_(std::make_shared<system::sConfig>(
            std::make_shared<system::dao::ConfigDao>(db_.conn(), clock_),
            cache::Cache(cache::AdapterMemory::Create(clock_, false)))) {}

  // A failed load counts as not stored, the same as a null value.
  bool Stored(const std::string& key) {
    auto got = config_->LoadConfig(ctx_, {key});
    return got && !got->value.is_null();
  }

  // The recorders capture the fixture, so the returned value must not be used after the test has
  // ended.
  ModuleDeps Deps() {
    ModuleDeps d;
    d.hub = std::make_shared<ws::Hub>(clock_);
    d.clock = &clock_;
    d.timer = &timer_;
    d.callbacks = &callbacks_;
    d.subscribe_online = [this](const Context&, device_online::Handler h) {
      // The settings step has no recorder of its own. Finding a default in the store at this point
      // proves that Add ran before the subscription.
      if (Stored("open.device.firmware")) steps_.push_back("Add");
      steps_.push_back("Subscribe");
      // Kept so that a test can see that a handler was really passed.
      online_ = std::move(h);
    };
    d.start_protocol = [this](const Context&) { steps_.push_back("protocol"); };
    d.start_jobs = [this](const Context&, Timer& t) {
      EXPECT_EQ(&t, &timer_);
      steps_.push_back("jobs");
      // The fan-out is not there yet while the jobs start.
      EXPECT_FALSE(callbacks_.RemoveCallback("event").second);
      // No ids, so a start with this recorder leaves nothing about the fixture's timer in the
      // process-wide job list.
      return std::vector<Timer::JobId>{};
    };
    return d;
  }

  Context ctx_;
  FakeClock clock_;
  ::vek::testing::SchemaDb db_{system::ddl::SystemTables()};
  std::shared_ptr<system::sConfig> config_;
  service::ScopedOverride<IConfig> scoped_config_{config_};
  std::shared_ptr<testing::FakeDevice> dev_ =
      std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped_dev_{dev_};
  std::shared_ptr<AddressLocation> location_ =
      std::make_shared<AddressLocation>();
  service::ScopedOverride<ILocation> scoped_location_{location_};
  // When the real jobs are started, the address of this timer enters the process-wide list, so the
  // test has to call StopModule before the fixture goes away.
  Timer timer_;
  handler::Callbacks callbacks_;
  std::vector<std::string> steps_;
  device_online::Handler online_;
};

TEST_F(InitModuleTest, StepsRunInOrder) {
  dev_->OnInit([this](const auto&) {
    // Recorded only while the default is still missing, so the entry also proves that the device
    // Init came before the settings.
    if (!Stored("open.device.firmware")) steps_.push_back("device Init");
    return OkStatus();
  });
  ASSERT_TRUE(InitModule(ctx_, Deps()));
  EXPECT_EQ(steps_, (std::vector<std::string>{"device Init", "Add", "Subscribe",
                                              "protocol", "jobs"}));
  EXPECT_TRUE(online_);
  // The jobs recorder saw no "event" callback, and here the event arrives, so the registration
  // came after the jobs.
  callbacks_.ProcessEvent(ctx_, "t1", "Pos", {});
  EXPECT_EQ(location_->Seen(), 1u);
}

TEST_F(InitModuleTest, AFailingDeviceInitEndsTheStartBeforeTheSettings) {
  dev_->OnInit([](const auto&) {
    // Three parts: code, message and cause. Only "disk full" is expected in the final message; the
    // cause stays out of it.
    return Status(Error(Code::kInternalError, "disk full", "sqlite: 13"));
  });
  Status st = InitModule(ctx_, Deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  EXPECT_EQ(st.error().message, "iot migrate old data err disk full");
  // "Init" is the sole device call, and the checks that follow show that no later step left a
  // trace.
  EXPECT_EQ(dev_->Calls(), std::vector<std::string>{"Init"});
  EXPECT_FALSE(Stored("open.device.firmware"));
  EXPECT_TRUE(steps_.empty());
  EXPECT_FALSE(callbacks_.RemoveCallback("event").second);
}

TEST_F(InitModuleTest, DefaultSettingsKeepStoredValues) {
  dev_->OnInit([](const auto&) { return OkStatus(); });
  // Stored before the start and without "hours", so the merge has to do both things: keep 30 over
  // the default 7, and add the missing "hours" as 0.
  ASSERT_TRUE(config_->UpsetConfig(
      ctx_, {"open.device.log.live.duration", {{"days", 30}}}));
  ASSERT_TRUE(InitModule(ctx_, Deps()));
  struct Want {
    const char* key;
    Json value;
    Json properties;
  };
  const Want wants[] = {
      {"open.device.log.live.duration",
       {{"days", 30}, {"hours", 0}},
       {{"name", "device.log.live.duration"}, {"debug", true}}},
      {"open.device.debug.log",
       {{"uid", ""}},
       {{"name", "device.debug.log"}, {"debug", true}}},
      {"open.device.firmware",
       {{"useLocal", false}},
       {{"name", "device.firmware"}}},
  };
  auto got = config_->QueryConfig(ctx_, {{}, "open.device."});
  ASSERT_TRUE(got);
  // The query goes by prefix, so a further setting registered under "open.device." fails here.
  ASSERT_EQ(got->records.size(), std::size(wants));
  for (const Want& w : wants) {
    // Looked up by key, so the test does not depend on the order of the returned records.
    auto it = std::ranges::find(got->records, std::string(w.key),
                                &system::Config::key);
    ASSERT_NE(it, got->records.end()) << w.key;
    EXPECT_EQ(it->value, w.value) << w.key;
    EXPECT_EQ(it->properties, w.properties) << w.key;
  }
}

TEST_F(InitModuleTest, TheSixJobsStartOnTheTimerAndEndWithTheModule) {
  dev_->OnInit([](const auto&) { return OkStatus(); });
  ModuleDeps deps = Deps();
  // An empty member makes InitModule use the real job::Init, still with the fixture's timer; the
  // protocol and the subscription remain recorders.
  deps.start_jobs = nullptr;
  ASSERT_TRUE(InitModule(ctx_, std::move(deps)));
  EXPECT_EQ(timer_.ActiveJobs(), 6u);
  // The jobs are found through the timer stored with their ids, so those of the fixture's timer
  // end and not ones of the default timer.
  StopModule();
  // The cancelled jobs' threads end at once; a second stop does nothing.
  while (timer_.ActiveJobs() != 0) std::this_thread::yield();
  StopModule();
}

}  // namespace
}  // namespace vek::iot
