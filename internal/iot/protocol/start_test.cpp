// The protocol start-up over the real settings store (an in-memory database
// with the real schema) and a broker of the test's own on loopback.
#include "internal/iot/protocol/start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/mqtt/broker/start_server.h"
#include "common/mqtt/client/client.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/schema_db.h"
#include "common/testing/udp_receiver.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "internal/system/logic/config.h"
#include "internal/system/model/ddl/tables.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::iot::protocol {
namespace {

using namespace std::chrono_literals;

// The id sent in the position message; the heartbeat it causes is expected under utility::BuildUid
// of the same number.
constexpr uint64_t kTagId = 0x0000060504030201ull;

// The settings store whose reads of one key fail a given number of times.
class FlakyConfig final : public IConfig {
 public:
  // Keeps a reference to `real`, which must outlive this object. The fixture's config_ does, since
  // each FlakyConfig is local to a test body.
  FlakyConfig(IConfig& real, std::string key, int failures)
      : real_(real), key_(std::move(key)), failures_(failures) {}
  Status Add(const Context& ctx, const system::AddConfigInput& in) override {
    return real_.Add(ctx, in);
  }
  Status DeleteConfig(const Context& ctx,
                      const system::DeleteConfigInput& in) override {
    return real_.DeleteConfig(ctx, in);
  }
  Result<system::LoadConfigOutput> LoadConfig(
      const Context& ctx, const system::LoadConfigInput& in) override {
    return real_.LoadConfig(ctx, in);
  }
  Status QueryCacheConfig(const Context& ctx,
                          const system::QueryConfigInput& in,
                          system::QueryConfigOutput& out) override {
    // Only queries that name the key use up a failure; queries for other keys pass straight
    // through. With failures = 2, the first two reads of the key fail and the third reaches the
    // real store.
    if (std::find(in.keys.begin(), in.keys.end(), key_) != in.keys.end() &&
        failures_ > 0) {
      --failures_;
      // The two texts appear in the log joined by a colon, "read settings failed: database is
      // locked", which the retry test searches for.
      return Error(Code::kInternalError, "read settings failed",
                   "database is locked");
    }
    return real_.QueryCacheConfig(ctx, in, out);
  }
  Result<system::QueryConfigOutput> QueryConfig(
      const Context& ctx, const system::QueryConfigInput& in) override {
    return real_.QueryConfig(ctx, in);
  }
  Status UpsetConfig(const Context& ctx,
                     const system::UpsetConfigInput& in) override {
    return real_.UpsetConfig(ctx, in);
  }

 private:
  IConfig& real_;
  std::string key_;
  int failures_;
};

// A host without interfaces, whose sender sends nothing.
class NoNetwork final : public kx::BroadcastNetwork {
 public:
  // An empty list is a success, so the broadcast sees a host with nothing to send on rather than a
  // failed lookup.
  Result<std::vector<kx::NetInterface>> Interfaces() override {
    return std::vector<kx::NetInterface>{};
  }
  bool ResolvesToIpv4(const std::string&) override { return false; }
  Status Send(const std::string&, const std::string&, uint16_t,
              std::string_view) override {
    return Error(Code::kNotSupported, "no network");
  }
};

class ProtocolStartTest : public ::testing::Test {
 protected:
  // Builds the real settings store on the in-memory database, with a memory cache driven by the
  // fake clock. The initialisers use db_ and clock_, so both must stay declared before dao_ and
  // config_.
  ProtocolStartTest()
      : dao_(std::make_shared<system::dao::ConfigDao>(db_.conn(), clock_)),
        config_(std::make_shared<system::sConfig>(
            dao_, cache::Cache(cache::AdapterMemory::Create(clock_, false)))) {
    // The address is chosen once and used twice, for the option that the start-up reads and for
    // the broker created below; the two must agree or the clients never connect.
    mq_addr_ =
        "127.0.0.1:" + std::to_string(::vek::testing::FreeLoopbackPort());
    options::SetCommandLine({"--mq.addr=" + mq_addr_});
    // Runs only when the start-up gets as far as starting its broker, so a null broker_ tells a
    // test that the variant start-up was not reached. The lambda captures the fixture, which
    // therefore has to outlive the start-up's use of it.
    deps_.variant.start_broker = [this](const Context&) {
      auto b = mqtt::CreateBroker("127.0.0.1", mq_addr_);
      ASSERT_TRUE(b) << b.error().ToString();
      broker_ = std::move(*b);
    };
    deps_.variant.clock = &clock_;
    // The broadcast never reaches the host's interfaces here.
    deps_.variant.network = std::make_shared<NoNetwork>();
  }
  // Closes the variant before the broker it talks to, and before the members it was given (the
  // clock by plain pointer) are destroyed. This also runs after tests in which kx::Init was never
  // reached. The options are reset last because they are not part of the fixture and would carry
  // the address into the next test.
  ~ProtocolStartTest() override {
    kx::Close();
    if (broker_) broker_->Stop();
    options::SetCommandLine({});
  }

  // Writes through config_ itself, not through the registered service, so an override does not
  // affect it. A failed assertion here leaves only this helper; the test goes on with the failure
  // recorded.
  void Store(const std::string& key, const Json& value) {
    ASSERT_TRUE(config_->UpsetConfig(ctx_, {key, value}));
  }
  // The value as the table holds it (no cache).
  Json Stored(const std::string& key) {
    // A key without a row must load successfully with a null value, which the stop test relies on;
    // a failed load is reported and also yields null.
    auto v = config_->LoadConfig(ctx_, {key});
    EXPECT_TRUE(v);
    return v ? v->value : Json();
  }
  // Asks for one key and expects exactly one record, so a missing or doubled row is reported
  // before its properties are compared.
  Json Properties(const std::string& key) {
    auto rows = config_->QueryConfig(ctx_, {{key}, ""});
    EXPECT_TRUE(rows && rows->records.size() == 1);
    return rows && !rows->records.empty() ? rows->records[0].properties
                                          : Json();
  }

  Context ctx_;
  FakeClock clock_;
  ::vek::testing::SchemaDb db_{system::ddl::SystemTables()};
  std::shared_ptr<system::dao::ConfigDao> dao_;
  std::shared_ptr<system::sConfig> config_;
  std::string mq_addr_;
  std::unique_ptr<mqtt::Broker> broker_;
  StartDeps deps_;
};

// Reads an expected JSON value from the test data directory. A file that cannot be opened is named
// in the failure before the parser meets the empty text.
Json Golden(const char* file) {
  std::ifstream in(std::string(VEK_TESTDATA_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// Checks five settings by value and properties in the table below, and the sixth,
// "h5.device.meta", against the golden file, since its content is too long to write out here.
TEST_F(ProtocolStartTest, AnEmptyDatabaseGetsTheSixSettings) {
  service::ScopedOverride<IConfig> scoped{config_};
  Init(ctx_, deps_);

  const struct {
    const char* key;
    const char* value;
    const char* properties;
  } cases[] = {
      {"open.tag.default.param",
       R"({"txPower": 66, "antennaDelay": 16400, "frequency": 1,
           "staticFrequency": 0.016666666666666666, "expectHeight": 1.2,
           "expectHeightStd": 0.1, "filterDuration": 3.0,
           "staticOutputPeriod": 0, "maxAcceleration": [0.618, 0.618, 0.1]})",
       R"({"name": "tag.default.param"})"},
      {"open.tag.default.device.param",
       R"({"quietSleepDelay": 7, "revOpenInterval": 10, "wakeupSendCount": 0,
           "wakeupSendIntervalMs": 0})",
       R"({"name": "tag.default.device.param"})"},
      {"open.M6Z.tag.default.device.param",
       R"({"quietSleepDelay": 1, "revOpenInterval": 10, "wakeupSendCount": 0,
           "wakeupSendIntervalMs": 0})",
       R"({"name": "M6Z.tag.default.device.param"})"},
      {"open.filter.devices", R"({"adverseSelectTags": false, "tags": {}})",
       R"({"name": "filter.devices", "debug": true})"},
      {"open.broadcastServerAddressCfg",
       R"({"enable": false, "localIps": "", "serverAddr": "",
           "interval": 10})",
       R"({"name": "broadcast.server.address"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Stored(c.key), Json::parse(c.value));
    EXPECT_EQ(Properties(c.key), Json::parse(c.properties));
  }
  // Integers stay integers and 3.0 reads back as a float.
  const Json tag = Stored("open.tag.default.param");
  // The comparison above cannot see these types, because the JSON library treats 3 and 3.0 as
  // equal numbers.
  EXPECT_TRUE(tag.at("filterDuration").is_number_float());
  EXPECT_TRUE(tag.at("txPower").is_number_integer());
  EXPECT_TRUE(tag.at("staticOutputPeriod").is_number_integer());
  EXPECT_EQ(Stored("h5.device.meta"), Golden("device_meta.json"));
}

TEST_F(ProtocolStartTest, UserValuesSurviveAndTheMetadataIsReplaced) {
  service::ScopedOverride<IConfig> scoped{config_};
  // Stored before Init, so that registering the defaults meets existing rows. Of this value
  // txPower keeps its 20, byHand is dropped because no default has that field, and antennaDelay is
  // filled in with 16400.
  Store("open.tag.default.param", {{"txPower", 20}, {"byHand", 1}});
  Store("open.broadcastServerAddressCfg",
        {{"enable", true}, {"localIps", "10.0.0.7"}});
  Store("h5.device.meta", Json::array({{{"deviceType", 9}}}));
  Init(ctx_, deps_);

  const Json tag = Stored("open.tag.default.param");
  EXPECT_EQ(tag.at("txPower"), 20);
  EXPECT_FALSE(tag.contains("byHand"));
  EXPECT_EQ(tag.at("antennaDelay"), 16400);
  // The two stored fields are kept, while serverAddr and interval come from the defaults.
  EXPECT_EQ(Stored("open.broadcastServerAddressCfg"),
            Json::parse(R"({"enable": true, "localIps": "10.0.0.7",
                            "serverAddr": "", "interval": 10})"));
  // Unlike the settings above, the stored array is not merged: nothing of the entry with
  // deviceType 9 remains.
  EXPECT_EQ(Stored("h5.device.meta"), Golden("device_meta.json"));
}

TEST_F(ProtocolStartTest, AFailingFilterReadIsLoggedAndRetriedUntilItWorks) {
  // Two failures mean three reads: fail and wait, fail and wait, succeed.
  auto flaky =
      std::make_shared<FlakyConfig>(*config_, "open.filter.devices", 2);
  service::ScopedOverride<IConfig> scoped{flaky};
  int waits = 0;
  // Returning false asks for another read at once, so the test does not spend the real one-second
  // waits.
  deps_.retry_wait = [&] {
    ++waits;
    return false;
  };
  ::vek::testing::ScopedLogCapture log;
  Init(ctx_, deps_);
  // A wait follows each failed read and none follows the successful one.
  EXPECT_EQ(waits, 2);
  const std::string line =
      "error protocol start: read open.filter.devices failed, read settings "
      "failed: database is locked";
  const std::string text = log.Text();
  size_t n = 0;
  // Searching on from at + 1 moves past the match just found; starting at `at` again would find
  // the same one forever.
  for (size_t at = text.find(line); at != std::string::npos;
       at = text.find(line, at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
  // Then the variant start-up ran.
  EXPECT_TRUE(broker_);
  // Read through config_, so the check does not depend on the flaky wrapper.
  EXPECT_EQ(Stored("h5.device.meta"), Golden("device_meta.json"));
}

TEST_F(ProtocolStartTest, AStopWhileTheFilterReadFailsStartsNothing) {
  // Far more failures than the test has reads, so only the wait can end the loop.
  auto flaky =
      std::make_shared<FlakyConfig>(*config_, "open.filter.devices", 1000);
  service::ScopedOverride<IConfig> scoped{flaky};
  int waits = 0;
  // The first two waits return false and the third returns true, so Init gives up after three
  // failed reads.
  deps_.retry_wait = [&] { return ++waits == 3; };
  Init(ctx_, deps_);
  EXPECT_EQ(waits, 3);
  EXPECT_FALSE(broker_);
  // Null here means that the variant start-up, which writes the metadata in the other tests, did
  // not run.
  EXPECT_TRUE(Stored("h5.device.meta").is_null());
  // The defaults were registered before the read.
  EXPECT_FALSE(Stored("open.tag.default.param").is_null());
}

TEST_F(ProtocolStartTest, NoSettingsServiceIsAProgrammingError) {
  // With no service registered, the lookup in Init's first statement throws, before any setting is
  // added or the broker started.
  service::ScopedOverride<IConfig> none{nullptr};
  try {
    Init(ctx_, deps_);
    FAIL() << "no error";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(),
                 "implement not found for interface IConfig, forgot register?");
  }
  EXPECT_FALSE(broker_);
}

TEST_F(ProtocolStartTest, FiveClientsSubscribeAndEarlyMessagesReachTheDevices) {
  service::ScopedOverride<IConfig> scoped{config_};
  // The answers are set before Init, so that a packet handled as soon as the clients have
  // subscribed already finds them.
  auto dev = std::make_shared<::vek::testing::FakeDevice>();
  dev->OnRegisterDevice([](const auto&) { return OkStatus(); });
  dev->OnHeartbeat([](const auto&) { return OkStatus(); });
  dev->OnUpdateStatus([](const auto&) { return OkStatus(); });
  dev->OnLoadDeviceModel(
      [](const auto&) -> Result<model::LoadDeviceModelOutput> {
        return model::LoadDeviceModelOutput{};
      });
  dev->OnLoadDeviceNodeType(
      [](const auto&) -> Result<model::LoadDeviceNodeTypeOutput> {
        return model::LoadDeviceNodeTypeOutput{NodeType::kDirect};
      });
  dev->OnLoadDeviceNameAndUserData(
      [](const auto&) -> Result<model::LoadDeviceNameAndUserDataOutput> {
        return model::LoadDeviceNameAndUserDataOutput{"T1", {}};
      });
  service::ScopedOverride<IDevice> scoped_dev{dev};
  Init(ctx_, deps_);
  ASSERT_TRUE(broker_);

  // Maps each client id to its complete list of topic filters. The lists are compared whole and in
  // order, so an extra filter fails as well as a missing one.
  const std::map<std::string, std::vector<std::string>> want = {
      {"vek-kx-console-default",
       {"vek_device_cmd_resp", "vek_diag_trx_cnt", "vek_gateway_status"}},
      {"vek-server-anchor-link", {"vek_anchor_link_info"}},
      {"vek-server-heartbeat", {"vek_service_heartbeat"}},
      {"vek-server-new-pos", {"vek_tag_pos"}},
      {"vek-server-sync", {"vek_ccp_trx"}},
  };
  auto subscribed = [&] {
    for (const auto& [id, filters] : want) {
      if (broker_->Filters(id) != filters) return false;
    }
    return true;
  };
  // The subscriptions have to stand before the position is published below, because the message is
  // not kept for later subscribers.
  ASSERT_TRUE(::vek::testing::WaitUntil(subscribed));
  auto ids = broker_->ConnectedClientIds();
  std::sort(ids.begin(), ids.end());
  // An exact list, so an additional client would fail it. It has to be checked before the
  // companion connects, which adds an id of its own.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "vek-kx-console-default", "vek-server-anchor-link",
                     "vek-server-heartbeat", "vek-server-new-pos",
                     "vek-server-sync"}));

  // No event or acknowledgement callback is registered yet: the position
  // still reaches the packet processor, which registers the tag.
  mqtt::ConnectConfig cfg;
  cfg.Address = mq_addr_;
  cfg.ClientId = "start-companion";
  mqtt::Client companion = mqtt::NewClientV3(cfg);
  ASSERT_TRUE(
      ::vek::testing::WaitUntil([&] { return companion.IsConnected(); }));
  ::location::TagPosDataMsg pos;
  pos.set_id(kTagId);
  pos.set_map_id(3);
  pos.set_seq(7);
  // Sent with quality of service 0 and not retained: the broker passes it once to whoever is
  // subscribed at that moment.
  ASSERT_TRUE(
      companion.Publish("vek_tag_pos", 0, false, pos.SerializeAsString()));
  // The packet is handled on other threads, so the recorded heartbeats are polled. Other calls may
  // come first; one heartbeat with the right uid is enough, and a failure prints everything the
  // fake received.
  EXPECT_TRUE(::vek::testing::WaitUntil([&] {
    for (const auto& h : dev->HeartbeatCalls()) {
      if (h.Uid == utility::BuildUid(kTagId)) return true;
    }
    return false;
  })) << ::testing::PrintToString(dev->Calls());
  companion.Close();
  // The process-wide intake shard that delivered the heartbeat may still be
  // finishing the same packet with this fake (its status and position
  // steps): the fake outlives the test, reachable, so it is no leak.
  static auto* const kept =
      new std::vector<std::shared_ptr<::vek::testing::FakeDevice>>();
  // The vector is never deleted, so no destructor at process exit can release the fakes while a
  // shard still uses one.
  kept->push_back(dev);
}

}  // namespace
}  // namespace vek::iot::protocol
