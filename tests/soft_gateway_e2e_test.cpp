// The real program with its bundled gateway service and location engine,
// seen from the console's side: the device search shows them and their
// devices online, the gateway gets the map parameters when it comes online
// and after a map's parameters are applied, the console's status request is
// acknowledged (asked once, not again), and an anchor firmware image
// uploaded over REST reaches the gateway, which upgrades the anchors while
// their progress and new version reach the console.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/client/test_brokers.h"
#include "companion/sim/gateway_sim.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "tests/program.h"
#include "utility/device/uid.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
namespace sim = companion::sim;
using namespace std::chrono_literals;
using data_sync_msg::DeviceCmdRequestMsg;
using data_sync_msg::ParamMsg;
using data_sync_msg::StatusMsg;
using nlohmann::json;

constexpr int kAnchorKind = 4;
constexpr int kTagKind = 5;
constexpr int kGatewayKind = 6;
constexpr int kEngineKind = 7;

class SoftGatewayE2eTest : public ServingProgramTest {
 protected:
  void SetUp() override {
    ServingProgramTest::SetUp();
    for (const sim::Anchor& a : inst_.anchors())
      anchors_[utility::BuildUid(a.id)] = a;
  }

  // The device search's records of `kind`, only the online ones when
  // `online`.
  json Search(int kind, bool online) {
    HttpResult r =
        Http("GET", port_,
             "/api/v1/devices?pageSize=100&deviceType=" + std::to_string(kind) +
                 (online ? "&online=true" : ""));
    if (r.body.value("code", -1) != 0) return json::array();
    return r.body["data"].value("records", json::array());
  }
  bool WaitOnlineCount(int kind, size_t n, std::chrono::seconds within) {
    return mqtt::testing::WaitUntil(
        [&] { return Search(kind, true).size() == n; }, within);
  }
  // Every device of the installation online in the device search.
  void ExpectInstallationOnline() {
    EXPECT_TRUE(WaitOnlineCount(kGatewayKind, 1, 60s))
        << Search(kGatewayKind, false).dump() << program_->Output();
    EXPECT_TRUE(WaitOnlineCount(kAnchorKind, anchors_.size(), 60s))
        << Search(kAnchorKind, false).dump();
    EXPECT_TRUE(WaitOnlineCount(kTagKind, inst_.tags().size(), 60s))
        << Search(kTagKind, false).dump();
  }

  // Entries of `type` ("online", "offline") of the location engine in the
  // device log.
  int EngineLogs(const std::string& type) {
    HttpResult r =
        Http("GET", port_,
             "/api/v1/device_logs?uid=location&pageSize=10&logType=" + type);
    if (r.body.value("code", -1) != 0) return -1;
    return r.body["data"].value("total", 0);
  }

  // Places the simulated anchors where the installation has them.
  void PlaceAnchors() {
    json devices = json::object();
    for (const auto& [uid, a] : anchors_)
      devices[uid] = {{"coords", {a.pos.x, a.pos.y, a.pos.z}}};
    HttpResult r = Http("PUT", port_, "/api/v1/map_devices/1/update_coordinate",
                        json{{"buildingId", 1}, {"devices", devices}}.dump());
    ASSERT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  }
  // A full parameter write ("WriteGatewayAllParam") whose map 1 holds every
  // anchor at its place.
  bool IsFullWriteOfTheMap(const ParamMsg& m) const {
    if (m.type() != ParamMsg::ALL) return false;
    auto map = m.maps().find(sim::kMapId);
    if (map == m.maps().end()) return false;
    for (const auto& [uid, a] : anchors_) {
      auto it = map->second.anchors().find(a.id);
      if (it == map->second.anchors().end() || !it->second.has_pos()) {
        return false;
      }
      const auto& p = it->second.pos();
      if (std::abs(p.x() - a.pos.x) > 1e-3 || std::abs(p.y() - a.pos.y) > 1e-3)
        return false;
    }
    return true;
  }

  // Counts the payloads of `topic` that arrive from now on, into `n`, until
  // `pred(n)` holds or `within` passes.
  template <typename P>
  static bool CountUntil(sim::testing::Listener& peer, const char* topic,
                         int& n, P pred, std::chrono::milliseconds within) {
    return mqtt::testing::WaitUntil(
        [&] {
          n += static_cast<int>(peer.Take(topic).size());
          return pred(n);
        },
        within);
  }

  // True once the console has sent a status request to the gateway and
  // sent no other for 7 s: its retrying task (every 5 s) was acknowledged or
  // gave up. The console's own log counts the requests, including those sent
  // before the test's listener subscribed.
  bool StatusRequestsSettled() {
    constexpr char kSent[] = "gateway send [ReadStatus]";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int sent = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = CountInLogs(data_, kSent);
      const auto now = std::chrono::steady_clock::now();
      if (n != sent) {
        sent = n;
        quiet_since = now;
      } else if (sent > 0 && now - quiet_since >= 7s) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Bytes of every value, a zero and a quote among them.
  static std::string TestImage() {
    std::string image;
    for (int i = 0; i < 3000; ++i) image.push_back(static_cast<char>(i * 7));
    return image;
  }
  // Firmware from the console's own store, with `image` uploaded under
  // `name` for `kind`; the one version on offer then.
  void OfferLocalFirmware(const std::string& image, const std::string& name,
                          int kind);

  const sim::Installation inst_ = sim::Installation::Build({});
  std::map<std::string, sim::Anchor> anchors_;
};

// The console's view of the installation, the parameter writes to the
// gateway service (after "valid_param" and when the service comes back
// online) and the acknowledgement of the console's status request.
TEST_F(SoftGatewayE2eTest, OnlineStateParameterWritesAndStatusAcknowledgement) {
  ExpectInstallationOnline();
  // The location engine has no device row; its coming online is in the
  // device log.
  EXPECT_TRUE(
      mqtt::testing::WaitUntil([&] { return EngineLogs("online") >= 1; }, 30s));
  EXPECT_TRUE(Search(kEngineKind, true).empty());

  sim::testing::Listener peer(
      mq_addr_,
      {sim::kTopicParam, sim::kTopicStatusRequest, sim::kTopicStatus});
  ASSERT_TRUE(peer.WaitConnections(1));

  // Applying map 1's parameters writes them all to the gateway service.
  ASSERT_NO_FATAL_FAILURE(PlaceAnchors());
  HttpResult valid = Http("PUT", port_, "/api/v1/map_devices/1/valid_param");
  ASSERT_EQ(valid.body.value("code", -1), 0) << valid.body.dump();
  EXPECT_TRUE(peer.WaitFor<ParamMsg>(
      sim::kTopicParam,
      [&](const ParamMsg& m) { return IsFullWriteOfTheMap(m); }, 15s));

  // The status request of the first coming online is settled before the
  // pause: a request still waiting in the gateway's queue would be answered
  // the moment it resumes, and that answer ends the task the second coming
  // online asks for (a task still pending is not started again).
  ASSERT_TRUE(StatusRequestsSettled()) << program_->Output();

  // Both companions go silent until the console takes the gateway service,
  // the location engine and the anchors (three heartbeat timeouts, and no
  // position naming them) for offline; then they come back. (The tags'
  // online period follows their static rate, which is far longer.)
  const pid_t gateway = CompanionPid(data_, "vek_gateway");
  const pid_t engine = CompanionPid(data_, "vek_location");
  ASSERT_GT(gateway, 0);
  ASSERT_GT(engine, 0);
  ASSERT_EQ(kill(gateway, SIGSTOP), 0);
  ASSERT_EQ(kill(engine, SIGSTOP), 0);
  const bool gateway_off = WaitOnlineCount(kGatewayKind, 0, 40s);
  const bool anchors_off = WaitOnlineCount(kAnchorKind, 0, 60s);
  const bool engine_off =
      mqtt::testing::WaitUntil([&] { return EngineLogs("offline") >= 1; }, 20s);
  for (const char* topic :
       {sim::kTopicParam, sim::kTopicStatusRequest, sim::kTopicStatus})
    (void)peer.Take(topic);
  ASSERT_EQ(kill(gateway, SIGCONT), 0);
  ASSERT_EQ(kill(engine, SIGCONT), 0);
  ASSERT_TRUE(gateway_off && anchors_off && engine_off)
      << gateway_off << anchors_off << engine_off;
  ExpectInstallationOnline();
  EXPECT_TRUE(
      mqtt::testing::WaitUntil([&] { return EngineLogs("online") >= 2; }, 30s));

  // Each of the two services coming online writes the whole parameter set
  // to the gateway.
  int full = 0;
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        for (const std::string& p : peer.Take(sim::kTopicParam)) {
          auto m = Decode<ParamMsg>(p);
          if (m && IsFullWriteOfTheMap(*m)) ++full;
        }
        return full >= 2;
      },
      30s))
      << full << " full writes";

  // One status request, which the gateway answers with its full report.
  int requests = 0;
  EXPECT_TRUE(CountUntil(
      peer, sim::kTopicStatusRequest, requests, [](int n) { return n >= 1; },
      15s));
  EXPECT_TRUE(peer.WaitFor<StatusMsg>(
      sim::kTopicStatus,
      [](const StatusMsg& m) { return m.type() == StatusMsg::ALL; }, 15s));

  // The report acknowledges "ReadStatus": the console's retrying task (every
  // 5 s) ends, so no second request comes within two retry intervals.
  EXPECT_FALSE(CountUntil(
      peer, sim::kTopicStatusRequest, requests, [](int n) { return n >= 2; },
      12s));
  EXPECT_EQ(requests, 1);
}

// True when one of `firmwares` is `image` whole, as `version`.
bool Carries(const google::protobuf::Map<
                 std::string, anchor_tag_common::Firmware>& firmwares,
             const std::string& image, const std::string& version) {
  for (const auto& [key, fw] : firmwares) {
    if (fw.data() == image && fw.version().version() == version) return true;
  }
  return false;
}

// Runs curl with a multipart upload of `file` under `name` and the form
// field deviceType; the answer's JSON.
json UploadFirmware(int port, const fs::path& file, const std::string& name,
                    int kind) {
  const std::string cmd =
      "curl -s --max-time 20 -F deviceType=" + std::to_string(kind) +
      " -F 'file=@" + file.string() + ";filename=" + name +
      "' 'http://127.0.0.1:" + std::to_string(port) + "/api/v1/firmwares'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return json();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return json::parse(out, nullptr, false);
}

void SoftGatewayE2eTest::OfferLocalFirmware(const std::string& image,
                                            const std::string& name, int kind) {
  HttpResult local = Http("PUT", port_, "/api/v1/configs/open.device.firmware",
                          R"({"value":{"useLocal":true}})");
  ASSERT_EQ(local.body.value("code", -1), 0) << local.body.dump();
  const fs::path file = install_.dir() / name;
  std::ofstream(file, std::ios::binary) << image;
  json uploaded = UploadFirmware(port_, file, name, kind);
  ASSERT_EQ(uploaded.value("code", -1), 0) << uploaded.dump();
  HttpResult offered = Http(
      "GET", port_, "/api/v1/firmwares?deviceType=" + std::to_string(kind));
  const json offer = offered.body["data"].value("records", json::array());
  ASSERT_EQ(offer.size(), 1u) << offered.body.dump();
  const std::string series = name.substr(0, name.rfind("_v"));
  const std::string version =
      name.substr(series.size() + 2, name.size() - series.size() - 6);
  EXPECT_EQ(offer[0].value("series", ""), series);
  EXPECT_EQ(offer[0]["versions"], json::array({version}));
}

// An anchor firmware image uploaded over REST goes to the gateway service
// as the anchors' target firmware, every anchor is told to upgrade, the
// gateway's progress reports reach the console's progress, and the anchors'
// records end on the new version. The program is then closed with the
// automatic "TDOA" run still on: its tasks end before the broker and the
// database close (once they outlived the program's end and read freed
// memory while it exited).
TEST_F(SoftGatewayE2eTest, AnchorFirmwareUpgradeThroughTheGatewayService) {
  ExpectInstallationOnline();
  // The anchors' records carry the series and version of their info reply.
  auto anchors_on = [&](const std::string& version) {
    const json records = Search(kAnchorKind, true);
    if (records.size() != anchors_.size()) return false;
    for (const json& d : records) {
      if (d.value("series", "") != "TDOA" || d.value("version", "") != version)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(mqtt::testing::WaitUntil(
      [&] { return anchors_on(sim::kAnchorVersion); }, 30s))
      << Search(kAnchorKind, true).dump();

  const std::string version = "1.1.0";
  const std::string image = TestImage();
  ASSERT_NO_FATAL_FAILURE(
      OfferLocalFirmware(image, "TDOA_v" + version + ".bin", kAnchorKind));

  sim::testing::Listener peer(mq_addr_,
                              {sim::kTopicParam, sim::kTopicCmdRequest});
  ASSERT_TRUE(peer.WaitConnections(1));
  HttpResult started = Http("PUT", port_, "/api/v1/firmwares",
                            json{{"nodeType", 2},
                                 {"deviceType", kAnchorKind},
                                 {"series", "TDOA"},
                                 {"version", version}}
                                .dump());
  ASSERT_EQ(started.body.value("code", -1), 0) << started.body.dump();

  // The image travels whole, as bytes, to the gateway service.
  EXPECT_TRUE(peer.WaitFor<ParamMsg>(
      sim::kTopicParam,
      [&](const ParamMsg& m) {
        return m.type() == ParamMsg::TARGET_FIRMWARE_PARAM &&
               Carries(m.target_firmware().anchor_firmwares(), image, version);
      },
      20s));
  // Each anchor is told to start.
  std::set<uint64_t> told;
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        for (const std::string& p : peer.Take(sim::kTopicCmdRequest)) {
          auto m = Decode<DeviceCmdRequestMsg>(p);
          if (m && m->type() == data_sync_msg::COMMAND_ANCHOR_WRITE_FIRMWARE &&
              m->anchor().write_firmware().version().version() == version)
            told.insert(m->anchor().id());
        }
        return told.size() == anchors_.size();
      },
      30s))
      << told.size();

  // The progress of the series reaches 100 and the anchors' records show
  // the new version. (The "TDOA" series upgrades automatically: the start
  // sets its expected version, and its run stays on, watching for anchors
  // on another version.)
  const std::string progress =
      "/api/v1/firmwares/progress?deviceType=4&series=TDOA";
  json last;
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        last = Http("GET", port_, progress).body.value("data", json());
        return last.value("progress", 0) == 100;
      },
      60s))
      << last.dump();
  EXPECT_EQ(last.value("version", ""), version);
  EXPECT_TRUE(
      mqtt::testing::WaitUntil([&] { return anchors_on(version); }, 60s))
      << Search(kAnchorKind, true).dump();
}

// A tag firmware image goes to the gateway service as the tags' target
// firmware and the gateway itself is told to start (request id 0); it runs
// the upgrade through its anchors, whose progress reaches the console, the
// run ends once the reports stop, and the tags then report the new version.
TEST_F(SoftGatewayE2eTest, TagFirmwareUpgradeThroughTheGatewayService) {
  ExpectInstallationOnline();
  auto tags_on = [&](const std::string& version) {
    const json records = Search(kTagKind, true);
    if (records.size() != inst_.tags().size()) return false;
    for (const json& d : records) {
      if (d.value("series", "") != "ZX_SERIES" ||
          d.value("version", "") != version)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(
      mqtt::testing::WaitUntil([&] { return tags_on(sim::kTagVersion); }, 30s))
      << Search(kTagKind, true).dump();

  const std::string version = "1.2.0";
  const std::string image = TestImage();
  ASSERT_NO_FATAL_FAILURE(
      OfferLocalFirmware(image, "ZX_SERIES_v" + version + ".bin", kTagKind));

  sim::testing::Listener peer(mq_addr_,
                              {sim::kTopicParam, sim::kTopicCmdRequest});
  ASSERT_TRUE(peer.WaitConnections(1));
  HttpResult started = Http("PUT", port_, "/api/v1/firmwares",
                            json{{"deviceType", kTagKind},
                                 {"series", "ZX_SERIES"},
                                 {"version", version}}
                                .dump());
  ASSERT_EQ(started.body.value("code", -1), 0) << started.body.dump();

  EXPECT_TRUE(peer.WaitFor<ParamMsg>(
      sim::kTopicParam,
      [&](const ParamMsg& m) {
        return m.type() == ParamMsg::TARGET_FIRMWARE_PARAM &&
               Carries(m.target_firmware().tag_firmwares(), image, version);
      },
      20s));
  EXPECT_TRUE(peer.WaitFor<DeviceCmdRequestMsg>(
      sim::kTopicCmdRequest,
      [&](const DeviceCmdRequestMsg& m) {
        return m.type() == data_sync_msg::COMMAND_TAG_WRITE_FIRMWARE &&
               m.tag().id() == 0 &&
               m.tag().write_firmware().version().version() == version;
      },
      20s));

  // The progress of every anchor carrying the run reaches 100; without
  // further reports the run ends and its lock lapses.
  const std::string progress =
      "/api/v1/firmwares/progress?deviceType=5&series=ZX_SERIES";
  json last;
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        last = Http("GET", port_, progress).body.value("data", json());
        return last.value("progress", 0) == 100;
      },
      60s))
      << last.dump();
  EXPECT_EQ(last.value("version", ""), version);
  EXPECT_TRUE(mqtt::testing::WaitUntil(
      [&] {
        last = Http("GET", port_, progress).body.value("data", json());
        return !last.value("upgrading", true);
      },
      60s))
      << last.dump();

  // Asked again, the tags report the new version into their records.
  for (const sim::Tag& t : inst_.tags()) {
    HttpResult r = Http("PUT", port_,
                        "/api/v1/devices/" + utility::BuildUid(t.id) +
                            "/services/ReadDeviceInfo",
                        "{}");
    EXPECT_EQ(r.body.value("code", -1), 0) << r.body.dump();
  }
  EXPECT_TRUE(mqtt::testing::WaitUntil([&] { return tags_on(version); }, 30s))
      << Search(kTagKind, true).dump();
}

}  // namespace
}  // namespace vek::e2e
