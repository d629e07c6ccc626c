/*
 * Checks sSystem, the start-up step and their helpers without touching the host. The fixture
 * registers an in-memory settings store for the length of a test and supplies dependencies whose
 * behaviour is steered by its own fields. Tests send updates through UpdateSoftwareConfig, then
 * look at three places: the returned status, the fixture's counters and recorded addresses, and
 * the stored values. The caching, comparison and parsing helpers are tested on their own, the
 * cache with a clock that is advanced by hand.
 */
#include "internal/system/software/logic/system.h"

#include <gtest/gtest.h>

#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/system/software/logic/module.h"

namespace vek::system {
namespace {

// Counts through pointers into the fixture, because sSystem owns and destroys the runner while the
// test still needs the numbers. The check in Run pins that sSystem asks for detection of other
// servers.
struct FakeDhcp final : DhcpRunner {
  int* runs;
  int* stops;
  FakeDhcp(int* r, int* s) : runs(r), stops(s) {}
  void Run(bool detect) override {
    EXPECT_TRUE(detect);
    ++*runs;
  }
  void Stop() override { ++*stops; }
};

// The readings are constant, so the averages in MonitorFiguresRampUp change with the number of
// steps alone.
class FakeSampler final : public ResourceSampler {
 public:
  Result<double> CpuPercent(int) override { return 50; }
  Result<double> Load1() override { return 2; }
  Result<double> MemPercent() override { return 40; }
  Result<double> DiskPercent() override { return 80; }
  int CpuCount() override { return 4; }
};

class SystemTest : public ::testing::Test {
 protected:
  // The debug flag is process-wide, so it is cleared before and after each test; otherwise one
  // test could start with the flag another left on.
  SystemTest() : override_(config_) { SetDebugMode(false); }
  ~SystemTest() override { SetDebugMode(false); }

  // The lambdas capture the fixture and read its fields when called, so a test may change
  // autostart_allowed_ or dhcp_fails_ even after sSystem has been built.
  SystemDeps Deps() {
    SystemDeps d;
    d.data_dir = "/data";
    d.autostart_allowed = [this](const Context&) { return autostart_allowed_; };
    d.autostart_is_enabled = [this](const std::string&) {
      return autostart_on_;
    };
    d.autostart_enable = [this](const std::string& n) -> Status {
      EXPECT_EQ(n, "VEK Tool");
      // A second enable is refused, as is a second disable below, which lets AutoStartSwitch reach
      // the failure branches by repeating a request.
      if (autostart_on_)
        return Error(Code::kInvalidOperation,
                     "service VEK Tool already exists");
      autostart_on_ = true;
      return OkStatus();
    };
    d.autostart_disable = [this](const std::string&) -> Status {
      if (!autostart_on_)
        return Error(Code::kNotFound, "service VEK Tool is not installed");
      autostart_on_ = false;
      return OkStatus();
    };
    d.new_dhcp =
        [this](
            std::string_view address) -> Result<std::unique_ptr<DhcpRunner>> {
      // The address is recorded before the failure check, so a refused creation still shows up as
      // an attempt.
      addresses_.emplace_back(address);
      if (dhcp_fails_)
        return Error(Code::kInvalidConfiguration,
                     "must set dhcp server address");
      return std::unique_ptr<DhcpRunner>(new FakeDhcp(&runs_, &stops_));
    };
    d.dhcp_server_ips = [] {
      return Result<std::vector<std::string>>({"192.168.1.5"});
    };
    return d;
  }

  // Must stay declared before override_, which is constructed from it: members are initialised in
  // the order of their declaration.
  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IConfig> override_;
  Context ctx_;
  bool autostart_allowed_ = true;
  bool autostart_on_ = false;
  bool dhcp_fails_ = false;
  std::vector<std::string> addresses_;
  int runs_ = 0;
  int stops_ = 0;
};

TEST_F(SystemTest, DebugModeNeedsThePassword) {
  sSystem sys(Deps());
  // The refused texts are an empty one, one that differs in case, one a character short and one a
  // character too long. The last case is the default password itself.
  const struct {
    const char* password;
    bool ok;
  } cases[] = {{"", false},
               {"quintara", false},
               {"Quintar", false},
               {"Quintara!", false},
               {"Quintara", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    SetDebugMode(false);
    UpdateSoftwareConfigInput in;
    in.debug_mode = true;
    in.password = c.password;
    // The login setting is applied after the password check, so an empty store after a refusal
    // shows that the update stopped there.
    in.need_login = true;
    config_->values.clear();
    Status st = sys.UpdateSoftwareConfig(ctx_, in);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().code, Code::kNotAuthorized);
      EXPECT_TRUE(config_->values.empty())
          << "nothing may change after a refused password";
    }
    EXPECT_EQ(DebugMode(), c.ok);
    auto out = sys.LoadSoftwareConfig(ctx_, {});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->config.debug_mode, c.ok);
  }
}

TEST_F(SystemTest, ConfiguredDebugPasswordReplacesTheDefault) {
  SystemDeps d = Deps();
  d.debug_password = "other";
  sSystem sys(std::move(d));
  UpdateSoftwareConfigInput in;
  in.debug_mode = true;
  // A configured password replaces the default one, which must then be refused rather than
  // accepted alongside it.
  in.password = "Quintara";
  EXPECT_EQ(sys.UpdateSoftwareConfig(ctx_, in).error().code,
            Code::kNotAuthorized);
  in.password = "other";
  EXPECT_TRUE(sys.UpdateSoftwareConfig(ctx_, in).has_value());
}

TEST_F(SystemTest, AutoStartSwitch) {
  sSystem sys(Deps());
  UpdateSoftwareConfigInput on;
  on.auto_start = true;
  UpdateSoftwareConfigInput off;
  off.auto_start = false;

  ASSERT_TRUE(sys.UpdateSoftwareConfig(ctx_, on).has_value());
  EXPECT_TRUE(autostart_on_);
  EXPECT_TRUE(sys.LoadSoftwareConfig(ctx_, {})->config.auto_start);

  // The entry already exists, so the fake refuses. sSystem logs that error and answers with a
  // general one, which is why the code and message expected here differ from the fake's.
  Status again = sys.UpdateSoftwareConfig(ctx_, on);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, Code::kInternalError);
  EXPECT_EQ(again.error().message, "open auto start failed");

  ASSERT_TRUE(sys.UpdateSoftwareConfig(ctx_, off).has_value());
  Status missing = sys.UpdateSoftwareConfig(ctx_, off);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "close auto start failed");

  // Permission is checked before the host function is called, so the fake's enable is not reached
  // and autostart_on_ stays false.
  autostart_allowed_ = false;
  EXPECT_EQ(sys.UpdateSoftwareConfig(ctx_, on).error().code,
            Code::kNotSupported);
  EXPECT_FALSE(autostart_on_);
}

// Four parts are requested and the second, autostart, is refused. Debug mode, applied first, stays
// on; the DHCP factory is not called and the login setting is not written.
TEST_F(SystemTest, FirstFailureKeepsEarlierChangesAndSkipsLaterOnes) {
  autostart_allowed_ = false;
  sSystem sys(Deps());
  UpdateSoftwareConfigInput in;
  in.password = "Quintara";
  in.debug_mode = true;
  in.auto_start = true;
  in.open_dhcp_server = true;
  in.need_login = true;
  EXPECT_EQ(sys.UpdateSoftwareConfig(ctx_, in).error().code,
            Code::kNotSupported);
  EXPECT_TRUE(DebugMode());
  EXPECT_TRUE(addresses_.empty());
  EXPECT_TRUE(config_->values.empty());
}

TEST_F(SystemTest, DhcpServerLifecycle) {
  sSystem sys(Deps());
  UpdateSoftwareConfigInput on;
  on.open_dhcp_server = true;
  ASSERT_TRUE(sys.UpdateSoftwareConfig(ctx_, on).has_value());
  // No address was given, so the factory receives the default, while the stored row keeps the
  // empty text.
  EXPECT_EQ(addresses_, std::vector<std::string>{".254"});
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(config_->values[kDhcpServerKey], (Json{{"on", true}, {"ip", ""}}));
  EXPECT_TRUE(sys.LoadSoftwareConfig(ctx_, {})->config.open_dhcp_server);

  // A new address while one runs: the server stays, the address is stored.
  on.dhcp_server_ip = "10.0.0.1";
  ASSERT_TRUE(sys.UpdateSoftwareConfig(ctx_, on).has_value());
  EXPECT_EQ(addresses_.size(), 1u);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(config_->values[kDhcpServerKey],
            (Json{{"on", true}, {"ip", "10.0.0.1"}}));
  EXPECT_EQ(sys.LoadSoftwareConfig(ctx_, {})->dhcp_server_ip, "10.0.0.1");

  UpdateSoftwareConfigInput off;
  off.open_dhcp_server = false;
  ASSERT_TRUE(sys.UpdateSoftwareConfig(ctx_, off).has_value());
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(sys.DhcpRunning());
  // Switching off stores the address of that request, here empty, so the one stored before is
  // overwritten.
  EXPECT_EQ(config_->values[kDhcpServerKey], (Json{{"on", false}, {"ip", ""}}));
}

TEST_F(SystemTest, DhcpCreationFailureLeavesTheSettingAlone) {
  dhcp_fails_ = true;
  // An earlier row with a recognisable address shows that a failed creation returns before the
  // setting is written.
  config_->values[kDhcpServerKey] = Json{{"on", false}, {"ip", "old"}};
  sSystem sys(Deps());
  UpdateSoftwareConfigInput on;
  on.open_dhcp_server = true;
  on.dhcp_server_ip = ".9";
  Status st = sys.UpdateSoftwareConfig(ctx_, on);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, Code::kInvalidConfiguration);
  EXPECT_EQ(st.error().message, "must set dhcp server address");
  EXPECT_FALSE(sys.DhcpRunning());
  EXPECT_EQ(config_->values[kDhcpServerKey],
            (Json{{"on", false}, {"ip", "old"}}));
}

TEST_F(SystemTest, SettingsWriteFailureIsReturned) {
  config_->fail_writes = true;
  sSystem sys(Deps());
  UpdateSoftwareConfigInput in;
  in.need_login = true;
  EXPECT_EQ(sys.UpdateSoftwareConfig(ctx_, in).error().code,
            Code::kDbOperationError);
}

TEST_F(SystemTest, LoadSoftwareConfigFields) {
  // The directory is expected unless login is required and the user is not 1. The texts "true" and
  // "off" exercise the lenient reading of the stored value.
  const struct {
    const char* name;
    Json need_login;
    int64_t user;
    bool want_login;
    const char* want_dir;
  } cases[] = {
      {"no setting", Json(), 0, false, "/data"},
      {"login, anonymous", Json(true), 0, true, ""},
      {"login, other user", Json("true"), 2, true, ""},
      {"login, administrator", Json(true), 1, true, "/data"},
      {"lenient false", Json("off"), 0, false, "/data"},
  };
  sSystem sys(Deps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->values.clear();
    // A null need_login means that no row is stored, which is different from storing a null.
    if (!c.need_login.is_null()) config_->values[kNeedLoginKey] = c.need_login;
    config_->values[kDhcpServerKey] = "on";  // a text gives no address
    auto out = sys.LoadSoftwareConfig(ctx_, {c.user});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->need_login, c.want_login);
    EXPECT_EQ(out->work_dir, c.want_dir);
    EXPECT_EQ(out->name, "VEK Tool");
    EXPECT_EQ(out->dhcp_server_ip, "");
    EXPECT_EQ(out->dhcp_server_ips, std::vector<std::string>{"192.168.1.5"});
  }
  config_->fail_reads = true;
  EXPECT_EQ(sys.LoadSoftwareConfig(ctx_, {}).error().code,
            Code::kDbOperationError);
}

TEST_F(SystemTest, MonitorFiguresRampUp) {
  auto monitor =
      std::make_shared<ResourceMonitor>(std::make_unique<FakeSampler>());
  SystemDeps d = Deps();
  d.monitor = monitor;
  sSystem sys(std::move(d));
  // One step yields a tenth of each constant reading: 50 gives 5, 2 gives 0.2, 40 gives 4 and 80
  // gives 8.
  monitor->Step();
  auto one = sys.LoadServerMonitor(ctx_);
  EXPECT_DOUBLE_EQ(one->cpu_usage, 5);
  EXPECT_DOUBLE_EQ(one->cpu_load, 0.2);
  EXPECT_DOUBLE_EQ(one->mem_usage, 4);
  EXPECT_DOUBLE_EQ(one->disk_usage, 8);
  // Nine more steps make ten in total, after which the averages equal the readings.
  for (int i = 1; i < 10; ++i) monitor->Step();
  auto full = sys.LoadServerMonitor(ctx_);
  EXPECT_DOUBLE_EQ(full->cpu_usage, 50);
  EXPECT_DOUBLE_EQ(full->disk_usage, 80);
}

TEST(DhcpSwitchTest, ReadsStoredForms) {
  // Covers texts in mixed case, an object whose "on" is itself a text, an object without "on", and
  // null. An object's address is kept even when the switch is off.
  const struct {
    Json value;
    bool on;
    const char* ip;
  } cases[] = {
      {Json("on"), true, ""},
      {Json("OFF"), false, ""},
      {Json(""), false, ""},
      {Json("No"), false, ""},
      {Json{{"on", true}, {"ip", ".7"}}, true, ".7"},
      {Json{{"on", "false"}, {"ip", ".7"}}, false, ".7"},
      {Json{{"ip", ".7"}}, false, ".7"},
      {Json(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    DhcpSwitch s = ParseDhcpSwitch(c.value);
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.ip, c.ip);
  }
}

TEST_F(SystemTest, ModuleStartStartsTheStoredDhcpServer) {
  sSystem sys(Deps());
  int keepalive = 0;
  // A plain text can say "on" but carries no address, so the default is used. The update then
  // rewrites the row in object form, as the last check shows.
  config_->values[kDhcpServerKey] = "yes";
  StartSystemModule(
      ctx_, [&] { ++keepalive; }, sys);
  EXPECT_EQ(keepalive, 1);
  EXPECT_TRUE(sys.DhcpRunning());
  EXPECT_EQ(addresses_, std::vector<std::string>{".254"});
  EXPECT_EQ(config_->values[kDhcpServerKey], (Json{{"on", true}, {"ip", ""}}));
}

TEST_F(SystemTest, ModuleStartGoesOnWhenDhcpFails) {
  dhcp_fails_ = true;
  sSystem sys(Deps());
  config_->values[kDhcpServerKey] = Json{{"on", true}, {"ip", ".3"}};
  // An empty keepalive function is skipped. The failed creation is logged inside the call, which
  // returns normally after one attempt with the stored address.
  StartSystemModule(ctx_, nullptr, sys);
  EXPECT_EQ(addresses_, std::vector<std::string>{".3"});
  EXPECT_FALSE(sys.DhcpRunning());
}

TEST(CachedIpListerTest, ReadsOncePerAgeAndKeepsNoFailure) {
  FakeClock clock;
  int reads = 0;
  bool fail = false;
  std::string ip = "10.0.0.1";
  IpLister cached = CachedIpLister(
      [&]() -> Result<std::vector<std::string>> {
        ++reads;
        if (fail) return Error(Code::kOperationFailed, "list interfaces");
        return std::vector<std::string>{ip};
      },
      clock, std::chrono::seconds(1));

  EXPECT_EQ(*cached(), std::vector<std::string>{"10.0.0.1"});
  ip = "10.0.0.2";
  // At 999 ms the reading is still younger than one second, so the old address is answered
  // although the source has changed. One more millisecond makes the age equal to max_age, which
  // already counts as expired.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(*cached(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(reads, 1);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(*cached(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(reads, 2);

  // A failed reading is answered as such and read again on the next call.
  fail = true;
  clock.Advance(std::chrono::seconds(1));
  auto failed = cached();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kOperationFailed);
  fail = false;
  ip = "10.0.0.3";
  // The clock has not moved since the failure, so getting the new address shows that the failure
  // was not cached.
  EXPECT_EQ(*cached(), std::vector<std::string>{"10.0.0.3"});
  // Two successful reads, the failed one and the retry make four.
  EXPECT_EQ(reads, 4);
}

TEST(SecretEqualsTest, Cases) {
  EXPECT_TRUE(SecretEquals("", ""));
  EXPECT_TRUE(SecretEquals("Quintara", "Quintara"));
  EXPECT_FALSE(SecretEquals("Quintara", "Quintarb"));
  EXPECT_FALSE(SecretEquals("Quint", "Quintara"));
  // The explicit length 2 keeps the NUL byte in the view. With zero padding the bytes match, so
  // the length check alone tells the two texts apart.
  EXPECT_FALSE(SecretEquals(std::string_view("a\0", 2), "a"));
}

}  // namespace
}  // namespace vek::system
