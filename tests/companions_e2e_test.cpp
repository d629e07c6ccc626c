// The console with its bundled companion programs: it starts both, they
// speak the device protocol on its broker, the console takes the gateway
// service, the location engine and their devices for online, their positions
// (with variances and velocity) and answers reach the websocket, they come back
// with a restarted console and end with it. The test listens and asks on the
// console's broker, on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/enum/device_type.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/ws_client.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/location_msg.pb.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
namespace sim = companion::sim;
using namespace std::chrono_literals;
using data_sync_msg::DeviceCmdRespMsg;
using data_sync_msg::ServiceHeartbeatMsg;
using data_sync_msg::StatusMsg;
using location::TagPosDataMsg;

constexpr auto kStartTimeout = 90s;
// Every device of the default installation shows up within this.
constexpr auto kLiveWithin = 15s;

class CompanionsTest : public ::testing::Test {
 protected:
  CompanionsTest()
      : data_(install_.dir() / "data"),
        web_port_(FreePort()),
        mq_addr_("127.0.0.1:" + std::to_string(FreePort())),
        inst_(sim::Installation::Build({})) {}
  ~CompanionsTest() override {
    // A safety net only: companions die with a copy killed outright.
    for (pid_t p : ProcessesIn(data_ / "bin")) kill(p, SIGKILL);
  }

  std::unique_ptr<Program> StartConsole() {
    auto p = std::make_unique<Program>(
        install_, install_.exe(),
        std::vector<std::string>{"--data.path=" + data_.string(),
                                 "--web.port=" + std::to_string(web_port_),
                                 "--mq.addr=" + mq_addr_});
    EXPECT_TRUE(p->WaitServing(web_port_, kStartTimeout)) << p->Output();
    return p;
  }

  // The companions are killed as the console ends; they may take a moment
  // to be gone.
  bool NoCompanionLeft() {
    return mqtt::testing::WaitUntil(
        [&] { return ProcessesIn(data_ / "bin").empty(); }, 10s);
  }

  // The anchors answer "Find" (the LED command) on the console's broker.
  static data_sync_msg::DeviceCmdRequestMsg FindRequest(uint64_t anchor) {
    data_sync_msg::DeviceCmdRequestMsg req;
    req.set_type(data_sync_msg::COMMAND_ANCHOR_CONTROL_LED);
    req.mutable_anchor()->set_id(anchor);
    req.mutable_anchor()->mutable_control_led()->set_duration(5);
    return req;
  }
  bool FindAnswered(sim::testing::Listener& peer, uint64_t anchor) {
    return peer.AskUntil<DeviceCmdRespMsg>(
        sim::kTopicCmdRequest, FindRequest(anchor), sim::kTopicCmdResp,
        [&](const DeviceCmdRespMsg& m) {
          return m.type() == data_sync_msg::COMMAND_ANCHOR_CONTROL_LED &&
                 m.anchor().id() == anchor;
        },
        kLiveWithin);
  }

  // Positions of every tag reach the websocket, and a "Find" the gateway
  // service answers comes back as its acknowledgement.
  void ExpectOnTheWebsocket(sim::testing::Listener& peer) {
    auto ws = vek::testing::WsClient::Connect(web_port_, "/api/v1/ws");
    ASSERT_TRUE(ws);
    std::set<std::string> want;
    for (const sim::Tag& t : inst_.tags()) want.insert(utility::BuildUid(t.id));
    const auto end = std::chrono::steady_clock::now() + kLiveWithin;
    while (!want.empty() && std::chrono::steady_clock::now() < end) {
      auto f = ws->ReadUntil(
          [](const nlohmann::json& j) { return j.value("name", "") == "Pos"; },
          1s);
      if (!f) continue;
      // The engine's variances and velocity travel with every position.
      const nlohmann::json data = f->value("data", nlohmann::json::object());
      for (const char* key : {"posVar", "vel"}) {
        const auto it = data.find(key);
        EXPECT_TRUE(it != data.end() && it->is_array() && it->size() == 3)
            << key << " of " << f->dump();
      }
      want.erase(f->value("uid", ""));
    }
    EXPECT_TRUE(want.empty()) << "no position of " << *want.begin();

    const uint64_t anchor = inst_.anchors()[3].id;
    const nlohmann::json ack = {{"uid", utility::BuildUid(anchor)},
                                {"name", "Ack"},
                                {"data", {{"reqId", "FindAck"}}}};
    bool acked = false;
    for (int i = 0; i < 15 && !acked; ++i) {
      (void)peer.Publish(sim::kTopicCmdRequest, FindRequest(anchor));
      acked =
          ws->ReadUntil([&](const nlohmann::json& j) { return j == ack; }, 1s)
              .has_value();
    }
    EXPECT_TRUE(acked) << "no " << ack.dump();
  }

  // The status requests on the broker (the test's own and any of the
  // console's) and the full reports (type ALL, also an empty payload) kept
  // since the last call, which are forgotten.
  struct StatusTally {
    int requests = 0;
    int full = 0;
  };
  static StatusTally TakeStatus(sim::testing::Listener& peer) {
    StatusTally t;
    t.requests = static_cast<int>(peer.Take(sim::kTopicStatusRequest).size());
    for (const auto& payload : peer.Take(sim::kTopicStatus)) {
      auto m = Decode<StatusMsg>(payload);
      EXPECT_TRUE(m) << "undecodable status report";
      if (m && m->type() == StatusMsg::ALL) ++t.full;
    }
    return t;
  }
  static bool AnyPayload(std::string_view) { return true; }
  // A full report answers a request, and only a request: as many of them
  // as requests (the console asks for one when a gateway service comes
  // online, and so far the test has not). A request the peer has seen is
  // answered before the tally, so that the tally does not meet an answer
  // on its way.
  static void ExpectFullReportsOnlyAsked(sim::testing::Listener& peer,
                                         const char* when) {
    if (peer.WaitForPayload(sim::kTopicStatusRequest, AnyPayload,
                            std::chrono::milliseconds(0))) {
      EXPECT_TRUE(peer.WaitFor<StatusMsg>(
          sim::kTopicStatus,
          [](const StatusMsg& m) { return m.type() == StatusMsg::ALL; },
          kLiveWithin))
          << "a request not answered, " << when;
    }
    const StatusTally t = TakeStatus(peer);
    EXPECT_EQ(t.full, t.requests) << "full reports and requests, " << when;
  }

  // Heartbeats of the gateway, the location engine and every anchor, and
  // positions of every tag.
  void ExpectLive(sim::testing::Listener& peer) {
    for (auto role :
         {data_sync_msg::SERVICE_GATEWAY, data_sync_msg::SERVICE_LOCATION}) {
      EXPECT_TRUE(peer.WaitFor<ServiceHeartbeatMsg>(
          sim::kTopicHeartbeat,
          [&](const ServiceHeartbeatMsg& m) { return m.role() == role; },
          kLiveWithin))
          << role;
    }
    for (const sim::Anchor& a : inst_.anchors()) {
      EXPECT_TRUE(peer.WaitFor<ServiceHeartbeatMsg>(
          sim::kTopicHeartbeat,
          [&](const ServiceHeartbeatMsg& m) {
            return m.role() == data_sync_msg::SERVICE_ANCHOR &&
                   m.anchor_id() == a.id;
          },
          kLiveWithin))
          << a.id;
    }
    for (const sim::Tag& t : inst_.tags()) {
      EXPECT_TRUE(peer.WaitFor<TagPosDataMsg>(
          sim::kTopicTagPos,
          [&](const TagPosDataMsg& m) {
            return m.id() == t.id && m.map_id() == sim::kMapId;
          },
          kLiveWithin))
          << t.id;
    }
  }

  // The console's own view of the installation: it announced the gateway
  // service, the location engine, every anchor and every tag online at
  // least `times` times, and none of them offline since. Beyond a few a
  // second the console sums its online and offline lines up in one line
  // ("N more devices online within a second, ..."), so a device's coming
  // online is either named or counted there.
  void ExpectOnlineInConsole(int times) {
    std::vector<std::pair<DeviceType, std::string>> devices = {
        {DeviceType::kSoftGateway, "gateway"},
        {DeviceType::kLocationEngine, "location"}};
    for (const sim::Anchor& a : inst_.anchors()) {
      devices.emplace_back(DeviceType::kAnchor, utility::BuildUid(a.id));
    }
    for (const sim::Tag& t : inst_.tags()) {
      devices.emplace_back(DeviceType::kTag, utility::BuildUid(t.id));
    }
    auto unnamed = [&] {
      int missing = 0;
      for (const auto& [kind, uid] : devices) {
        const int named =
            CountInLogs(data_, ToString(kind) + " " + uid + " online");
        missing += std::max(0, times - named);
      }
      return missing;
    };
    EXPECT_TRUE(mqtt::testing::WaitUntil(
        [&] { return unnamed() <= SummedUp("online"); }, kLiveWithin))
        << unnamed() << " announcements neither named nor summed up";
    for (const auto& [kind, uid] : devices) {
      EXPECT_EQ(CountInLogs(data_, ToString(kind) + " " + uid + " offline"), 0)
          << uid;
    }
    EXPECT_EQ(SummedUp("offline"), 0);
  }

  // The devices counted in the summary lines of `state` ("online" or
  // "offline") instead of one line each.
  int SummedUp(const std::string& state) {
    const std::string what = " more devices " + state + " within a second";
    int n = 0;
    for (const std::string& line : LogLinesWith(data_, what)) {
      const size_t end = line.find(what);
      size_t begin = line.rfind(' ', end - 1);
      begin = begin == std::string::npos ? 0 : begin + 1;
      n += std::atoi(line.substr(begin, end - begin).c_str());
    }
    return n;
  }

  Install install_;
  const fs::path data_;
  const int web_port_;
  const std::string mq_addr_;
  const sim::Installation inst_;
};

TEST_F(CompanionsTest, LiveInstallationAcrossARestartAndGoneWithTheConsole) {
  auto console = StartConsole();
  ASSERT_TRUE(console->Running());
  {
    sim::testing::Listener peer(
        mq_addr_, {sim::kTopicHeartbeat, sim::kTopicTagPos, sim::kTopicCmdResp,
                   sim::kTopicStatus, sim::kTopicStatusRequest});
    ASSERT_TRUE(peer.WaitConnections(1));
    ExpectLive(peer);
    ExpectOnlineInConsole(1);
    // The programs of this build, under their new names.
    EXPECT_TRUE(fs::exists(data_ / "bin" / "vek_gateway_v1.11.4.exe"));
    EXPECT_TRUE(fs::exists(data_ / "bin" / "vek_location_v1.26.7.exe"));
    EXPECT_TRUE(FindAnswered(peer, inst_.anchors()[2].id));
    ExpectOnTheWebsocket(peer);

    // The periodic reports come first, and none of them is a full report;
    // one status request then gets exactly one. The console's own request
    // (a retrying task after the gateway service came online, later on a
    // busy machine) is waited for first, so that it does not fall among the
    // answers to the test's.
    EXPECT_TRUE(
        peer.WaitForPayload(sim::kTopicStatusRequest, AnyPayload, kLiveWithin))
        << "the console did not ask for a full report";
    ASSERT_TRUE(peer.WaitFor<StatusMsg>(
        sim::kTopicStatus,
        [](const StatusMsg& m) { return m.type() == StatusMsg::TAG_STATUS; },
        kLiveWithin));
    ExpectFullReportsOnlyAsked(peer, "before any request");
    ASSERT_TRUE(peer.Publish(sim::kTopicStatusRequest,
                             data_sync_msg::RequestStatusMsg()));
    EXPECT_TRUE(peer.WaitFor<StatusMsg>(
        sim::kTopicStatus,
        [](const StatusMsg& m) {
          return m.type() == StatusMsg::ALL && m.anchors_size() == 4 &&
                 m.tags_size() == 3;
        },
        kLiveWithin));
    // The gateway service answers in order: a second full report would come
    // before the answer to a later command.
    EXPECT_TRUE(FindAnswered(peer, inst_.anchors()[1].id));
    const StatusTally answered = TakeStatus(peer);
    EXPECT_EQ(answered.requests, 1);
    EXPECT_EQ(answered.full, 1);
    EXPECT_EQ(ProcessesIn(data_ / "bin").size(), 2u);

    // A restarted console starts them again, on its new broker.
    ASSERT_EQ(kill(console->pid(), SIGTERM), 0);
    auto st = console->WaitExit(kStopTimeout);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << console->Output();
    EXPECT_TRUE(NoCompanionLeft()) << "companions left";
    for (const char* topic :
         {sim::kTopicHeartbeat, sim::kTopicTagPos, sim::kTopicCmdResp,
          sim::kTopicStatus, sim::kTopicStatusRequest})
      (void)peer.Take(topic);

    console = StartConsole();
    // The test's client reconnects after 1, 2, 4, ... seconds.
    ASSERT_TRUE(peer.WaitConnections(2, 90s));
    ExpectLive(peer);
    // The start took every stored device offline without a word; each one
    // is announced online again.
    ExpectOnlineInConsole(2);
    EXPECT_TRUE(FindAnswered(peer, inst_.anchors()[0].id));
    ExpectOnTheWebsocket(peer);
    // Reconnected, still no full report unasked.
    ExpectFullReportsOnlyAsked(peer, "after the restart");
  }

  HttpResult r = Http("GET", web_port_, "/api/v1/system/close");
  EXPECT_EQ(r.body["code"], 0);
  auto st = console->WaitExit(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << console->Output();
  EXPECT_TRUE(NoCompanionLeft()) << "companions left";
}

}  // namespace
}  // namespace vek::e2e
