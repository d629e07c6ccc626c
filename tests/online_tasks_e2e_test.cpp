// The real program with its bundled gateway service and location engine:
// what the console asks of the installation's devices as they come online.
// An anchor is asked for its device information and its network settings, a
// tag gets its parameters and is asked for its device information; each
// request goes to the gateway service as a device command, its answer ends
// the console's retrying task, and nothing is asked twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/client/test_brokers.h"
#include "common/testing/test_support.h"
#include "companion/sim/gateway_sim.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "messages/location_msg.pb.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
namespace sim = companion::sim;
using namespace std::chrono_literals;
using data_sync_msg::DeviceCmdRequestMsg;
using data_sync_msg::DeviceCmdRespMsg;
using data_sync_msg::ParamMsg;
using nlohmann::json;

constexpr int kAnchorKind = 4;
constexpr int kTagKind = 5;
constexpr int kGatewayKind = 6;

// What the console asks a device coming online: the service names its log
// shows as sent, and the device command each becomes at the gateway service
// (none for a parameter write, which travels as a parameter message).
// and the type of the answer (the gateway answers a network settings read
// as a write).
struct Asked {
  const char* name;
  std::optional<data_sync_msg::CommandType> command;
  std::optional<data_sync_msg::CommandType> answer;
};
const std::vector<Asked> kAnchorAsked = {
    {"ReadDeviceInfo", data_sync_msg::COMMAND_ANCHOR_READ_INFO,
     data_sync_msg::COMMAND_ANCHOR_READ_INFO},
    {"ReadNetParam", data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR,
     data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR}};
const std::vector<Asked> kTagAsked = {
    {"WriteTagParam", std::nullopt, std::nullopt},
    {"ReadDeviceInfo", data_sync_msg::COMMAND_TAG_READ_INFO,
     data_sync_msg::COMMAND_TAG_READ_INFO}};

class OnlineTasksE2eTest : public ServingProgramTest {
 protected:
  void SetUp() override {
    ServingProgramTest::SetUp();
    for (const sim::Anchor& a : inst_.anchors())
      devices_[utility::BuildUid(a.id)] = {a.id, kAnchorKind};
    for (const sim::Tag& t : inst_.tags())
      devices_[utility::BuildUid(t.id)] = {t.id, kTagKind};
  }

  struct Device {
    uint64_t id = 0;
    int kind = 0;
  };
  const std::vector<Asked>& AskedOf(const Device& d) const {
    return d.kind == kAnchorKind ? kAnchorAsked : kTagAsked;
  }

  // The device search's online records of `kind`.
  json Online(int kind) {
    HttpResult r = Http("GET", port_,
                        "/api/v1/devices?pageSize=100&online=true&deviceType=" +
                            std::to_string(kind));
    if (r.body.value("code", -1) != 0) return json::array();
    return r.body["data"].value("records", json::array());
  }
  bool WaitOnline(int kind, size_t n, std::chrono::seconds within) {
    return mqtt::testing::WaitUntil([&] { return Online(kind).size() == n; },
                                    within);
  }
  void ExpectInstallationOnline() {
    EXPECT_TRUE(WaitOnline(kGatewayKind, 1, 60s)) << program_->Output();
    EXPECT_TRUE(WaitOnline(kAnchorKind, inst_.anchors().size(), 60s))
        << Online(kAnchorKind).dump();
    EXPECT_TRUE(WaitOnline(kTagKind, inst_.tags().size(), 60s))
        << Online(kTagKind).dump();
  }

  // The lines of the console's log that contain `text`.
  std::vector<std::string> LogLines(const std::string& text) const {
    return LogLinesWith(data_, text);
  }
  std::string LogText(const std::string& text) const {
    std::string out;
    for (const std::string& line : LogLines(text)) out += line + "\n";
    return out;
  }
  // How often the console's log shows `name` sent to `uid`, from lines
  // "<kind> <uid> send [<name> <name> ...]". The log holds what went out
  // before the test's own listener subscribed.
  int SentInLog(const std::string& uid, const std::string& name) const {
    const std::string marker = " " + uid + " send [";
    int n = 0;
    for (const std::string& line : LogLines(marker)) {
      const size_t from = line.find(marker) + marker.size();
      std::istringstream names(line.substr(from, line.find(']', from) - from));
      std::string word;
      while (names >> word) n += word == name;
    }
    return n;
  }
  // Every device's requests as the log counts them, "<uid> <name>" -> n.
  std::map<std::string, int> SentCounts() const {
    std::map<std::string, int> out;
    for (const auto& [uid, d] : devices_) {
      for (const Asked& a : AskedOf(d))
        out[uid + " " + a.name] = SentInLog(uid, a.name);
    }
    return out;
  }
  // Waits until every device was asked everything at least once and then
  // nothing more was sent for `quiet` (longer than the longest retry
  // interval); the counts then.
  std::map<std::string, int> SettledCounts(std::chrono::seconds quiet) {
    std::map<std::string, int> last = SentCounts();
    auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      std::map<std::string, int> now = SentCounts();
      const bool all = std::all_of(now.begin(), now.end(),
                                   [](const auto& e) { return e.second > 0; });
      if (now != last || !all) {
        last = std::move(now);
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        break;
      }
    }
    return last;
  }

  // Gives the tag a status period of 15 s (a tenth of the default static
  // rate), so that it goes offline 15 s after the companions fall silent.
  void ShortenTagPeriod(const std::string& uid) {
    HttpResult r =
        Http("PUT", port_, "/api/v1/devices/" + uid + "/params/TagParam",
             R"({"fields":{"staticFrequency":0.2}})");
    ASSERT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  }

  // Stops the program through its close route and starts it again on the
  // same data directory and ports.
  void Restart() {
    ASSERT_EQ(Http("GET", port_, "/api/v1/system/close").body["code"], 0);
    ASSERT_TRUE(program_->WaitExit(kStopTimeout)) << program_->Output();
    for (pid_t p : ProcessesIn(data_ / "bin")) kill(p, SIGKILL);
    StartProgram();
  }

  const sim::Installation inst_ = sim::Installation::Build({});
  std::map<std::string, Device> devices_;  // by uid
};

// The longest retry interval of the requests (the tags' device information,
// every 15 s) and a margin: a request not acknowledged would be sent again
// within it.
constexpr auto kRetryWindow = 18s;

TEST_F(OnlineTasksE2eTest, DevicesComingOnlineAreAskedOnceThroughTheGateway) {
  ExpectInstallationOnline();

  // The first coming online, from the console's log: every request sent
  // once, none repeated.
  std::map<std::string, int> sent = SettledCounts(kRetryWindow);
  for (const auto& [key, n] : sent) EXPECT_EQ(n, 1) << key;
  // The answers reached the devices' records: the information replies their
  // firmware, the anchors' network reply their network settings.
  for (const auto& [kind, version] :
       {std::pair{kAnchorKind, std::string(sim::kAnchorVersion)},
        std::pair{kTagKind, std::string(sim::kTagVersion)}}) {
    for (const json& d : Online(kind))
      EXPECT_EQ(d.value("version", ""), version) << d.dump();
  }
  testing::CurlResult net =
      testing::Curl("'http://127.0.0.1:" + std::to_string(port_) +
                    "/api/v1/shadows/export_net_param?deviceType=4'");
  for (const sim::Anchor& a : inst_.anchors()) {
    EXPECT_NE(net.body.find("," + a.ip + ",255.255.255.0,"), std::string::npos)
        << a.ip << "\n"
        << net.body;
  }

  // The tags' status period follows their static rate: a tenth of the
  // default gives them 15 s to go offline. The console takes a new period
  // only when a tag comes online, so the program starts again.
  for (const sim::Tag& t : inst_.tags()) {
    HttpResult r =
        Http("PUT", port_,
             "/api/v1/devices/" + utility::BuildUid(t.id) + "/params/TagParam",
             R"({"fields":{"staticFrequency":0.2}})");
    ASSERT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  }
  // The changed parameter is written to each tag once.
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        return std::all_of(
            inst_.tags().begin(), inst_.tags().end(), [&](const sim::Tag& t) {
              return SentInLog(utility::BuildUid(t.id), "WriteTagParam") == 2;
            });
      },
      15s));
  const std::map<std::string, int> before = SentCounts();
  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectInstallationOnline();
  // The second start asks every device once again.
  sent = SettledCounts(kRetryWindow);
  for (const auto& [key, n] : sent) EXPECT_EQ(n - before.at(key), 1) << key;

  // Both companions go silent until the console takes every device for
  // offline; the test's listener is subscribed before they come back.
  sim::testing::Listener peer(
      mq_addr_, {sim::kTopicCmdRequest, sim::kTopicCmdResp, sim::kTopicParam});
  ASSERT_TRUE(peer.WaitConnections(1));
  const pid_t gateway = CompanionPid(data_, "vek_gateway");
  const pid_t engine = CompanionPid(data_, "vek_location");
  ASSERT_GT(gateway, 0);
  ASSERT_GT(engine, 0);
  ASSERT_EQ(kill(gateway, SIGSTOP), 0);
  ASSERT_EQ(kill(engine, SIGSTOP), 0);
  const bool off = WaitOnline(kGatewayKind, 0, 40s) &&
                   WaitOnline(kAnchorKind, 0, 60s) &&
                   WaitOnline(kTagKind, 0, 60s);
  for (const char* topic :
       {sim::kTopicCmdRequest, sim::kTopicCmdResp, sim::kTopicParam})
    (void)peer.Take(topic);
  ASSERT_EQ(kill(gateway, SIGCONT), 0);
  ASSERT_EQ(kill(engine, SIGCONT), 0);
  ASSERT_TRUE(off) << Online(kAnchorKind).dump() << Online(kTagKind).dump();
  ExpectInstallationOnline();

  // What reached the gateway service from now on: device commands by
  // device and type, the tags named in parameter writes, and the answers.
  std::map<std::pair<uint64_t, int>, int> commands;
  std::map<uint64_t, int> tag_writes;
  std::map<std::pair<uint64_t, int>, int> answers;
  auto collect = [&] {
    for (const std::string& p : peer.Take(sim::kTopicCmdRequest)) {
      auto m = Decode<DeviceCmdRequestMsg>(p);
      if (!m) continue;
      const uint64_t id = m->has_tag() ? m->tag().id() : m->anchor().id();
      ++commands[{id, m->type()}];
    }
    for (const std::string& p : peer.Take(sim::kTopicCmdResp)) {
      auto m = Decode<DeviceCmdRespMsg>(p);
      if (!m) continue;
      const uint64_t id = m->has_tag() ? m->tag().id() : m->anchor().id();
      ++answers[{id, m->type()}];
    }
    for (const std::string& p : peer.Take(sim::kTopicParam)) {
      auto m = Decode<ParamMsg>(p);
      if (!m || m->type() != ParamMsg::TAG_PARAM) continue;
      for (const auto& [id, param] : m->tags()) ++tag_writes[id];
    }
  };
  auto everything_asked = [&] {
    collect();
    for (const auto& [uid, d] : devices_) {
      for (const Asked& a : AskedOf(d)) {
        if (a.command ? commands[{d.id, *a.command}] == 0
                      : tag_writes[d.id] == 0)
          return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(mqtt::testing::WaitUntil(everything_asked, 30s));
  // Nothing is asked again once answered.
  std::this_thread::sleep_for(kRetryWindow);
  collect();
  for (const auto& [uid, d] : devices_) {
    for (const Asked& a : AskedOf(d)) {
      if (a.command) {
        EXPECT_EQ((commands[{d.id, *a.command}]), 1) << uid << " " << a.name;
        EXPECT_GE((answers[{d.id, *a.answer}]), 1) << uid << " " << a.name;
      } else {
        EXPECT_EQ(tag_writes[d.id], 1) << uid << " " << a.name;
      }
    }
  }
}

// A tag that goes offline loses its place among the map's walls. The map's
// outline covers a third of a tag's circle: once the tag was inside, its
// positions outside are held at the outline while it is tracked, so none of
// them matches nothing. The tag then falls silent until the console takes it
// for offline; its next position (the engine walks on from where it
// stopped, still outside) is placed afresh, and a fresh position outside the
// outline matches nothing ("<uid> optPos is empty [x y z]"). The companions
// keep running: their coming back online would rebuild the walls, which
// places every tag afresh too.
TEST_F(OnlineTasksE2eTest, TagComingBackIsPlacedAfreshAmongTheWalls) {
  ExpectInstallationOnline();
  const sim::Tag& tag = inst_.tags()[0];
  const sim::TagPath& path = tag.path;
  ASSERT_FALSE(path.lissajous);
  const std::string uid = utility::BuildUid(tag.id);
  const std::string offline = uid + " offline";

  const double x0 = path.cx + path.ax / 2;
  const double x1 = path.cx + path.ax + 1;
  const double y0 = path.cy - path.ay - 1;
  const double y1 = path.cy + path.ay + 1;
  const json outline = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
  HttpResult added = Http("POST", port_, "/api/v1/map_features",
                          json{{"mapId", sim::kMapId},
                               {"type", "map"},
                               {"properties",
                                {{"boundsEnable", true},
                                 {"bounds", {outline}},
                                 {"walls", json::array()}}}}
                              .dump());
  ASSERT_EQ(added.body.value("code", -1), 0) << added.body.dump();
  ASSERT_NE(added.body["data"].value("id", 0), 0) << added.body.dump();
  ASSERT_NO_FATAL_FAILURE(ShortenTagPeriod(uid));
  // The start builds the map's walls and takes the tag's new period.
  ASSERT_NO_FATAL_FAILURE(Restart());

  // The tag's positions as the engine sends them, in order.
  sim::testing::Listener peer(mq_addr_, {sim::kTopicTagPos});
  ASSERT_TRUE(peer.WaitConnections(1));
  std::vector<sim::Vec3> walked;
  auto walk = [&] {
    for (const std::string& p : peer.Take(sim::kTopicTagPos)) {
      auto m = Decode<location::TagPosDataMsg>(p);
      if (m && m->id() == tag.id)
        walked.push_back({m->pos().x(), m->pos().y(), m->pos().z()});
    }
  };
  auto walk_until = [&](const auto& done, std::chrono::seconds within) {
    return mqtt::testing::WaitUntil(
        [&] {
          walk();
          return done();
        },
        within);
  };
  auto inside = [&](size_t i) { return walked[i].x > x0 + 0.3; };
  auto outside = [&](size_t i) { return walked[i].x < x0 - 0.5; };
  // Whether the console found nothing to match for the position `i`: its
  // warning names the position's own coordinates.
  auto unmatched = [&](size_t i) {
    for (const std::string& line : LogLines(uid + " optPos is empty [")) {
      double x = 0, y = 0;
      const size_t at = line.rfind('[');
      if (std::sscanf(line.c_str() + at, "[%lf %lf", &x, &y) == 2 &&
          std::abs(x - walked[i].x) < 1e-9 && std::abs(y - walked[i].y) < 1e-9)
        return true;
    }
    return false;
  };

  // In, then out for two positions.
  ASSERT_TRUE(walk_until(
      [&] { return !walked.empty() && inside(walked.size() - 1); }, 60s));
  const size_t entered = walked.size() - 1;
  ASSERT_TRUE(walk_until(
      [&] {
        const size_t n = walked.size();
        return n >= entered + 3 && outside(n - 1) && outside(n - 2);
      },
      60s));

  // One position every 200 s: the tag falls silent.
  auto set_rate = [&](double hz) {
    HttpResult r =
        Http("PUT", port_, "/api/v1/devices/" + uid + "/params/TagParam",
             json{{"fields", {{"frequency", hz}}}}.dump());
    ASSERT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  };
  const int offline_before = CountInLogs(data_, offline);
  ASSERT_NO_FATAL_FAILURE(set_rate(0.005));
  size_t seen = walked.size();
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(walk_until(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (walked.size() != seen) {
          seen = walked.size();
          quiet_since = now;
        }
        return now - quiet_since >= 5s;
      },
      30s))
      << "the engine did not take the slower rate";
  const size_t silent = walked.size();
  ASSERT_TRUE(outside(silent - 1))
      << "the tag came inside again before falling silent";
  // Offline once its period passed without a report. The period may still
  // be a tag's default (60 s) for the first minute after the tag came
  // online, and the gateway's status reports (every 30 s) renew it.
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] { return CountInLogs(data_, offline) > offline_before; }, 100s))
      << LogText(uid);
  // Tracked up to the silence: every position since the entry was matched.
  for (size_t i = entered; i < silent; ++i)
    EXPECT_FALSE(unmatched(i)) << i << " of " << silent << "\n"
                               << LogText(uid + " optPos is empty");

  // Back to one position a second: the engine hears of it when the tag's
  // next status report brings it online and the console writes its
  // parameters. The next position, still outside, matches nothing.
  ASSERT_NO_FATAL_FAILURE(set_rate(1));
  ASSERT_TRUE(walk_until([&] { return walked.size() > silent; }, 90s));
  EXPECT_TRUE(outside(silent));
  EXPECT_TRUE(mqtt::testing::WaitUntil([&] { return unmatched(silent); }, 10s))
      << "the tag was still placed by its last position\n"
      << LogText(uid);
}

}  // namespace
}  // namespace vek::e2e
