// The location module in the real program on a loopback port: its settings
// on a fresh data directory and across a restart, the coordinate import and
// export over REST, the backup a parameter write schedules, and the routes
// whose operations are not supported.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/testing/test_support.h"
#include "common/testing/udp_receiver.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAnchor[] = "A1B2C3D4E5F6";

nlohmann::json Setting(int port, const std::string& key) {
  HttpResult r = Http("GET", port, "/api/v1/configs/" + key);
  EXPECT_EQ(r.body["code"], 0) << key << " " << r.body.dump();
  return r.body["data"].value("value", nlohmann::json());
}

TEST(LocationStartTest, SettingsOnAFreshStartAndAcrossARestart) {
  Install install;
  const fs::path data = install.dir() / "data";
  const int port = FreePort();
  const std::vector<std::string> args = {
      "--data.path=" + data.string(), "--web.port=" + std::to_string(port),
      "--mq.addr=127.0.0.1:" + std::to_string(FreePort())};
  {
    Program p(install, install.exe(), args);
    ASSERT_TRUE(p.WaitServing(port, 90s)) << p.Output();
    EXPECT_EQ(Setting(port, "open.tag.location.output"),
              (nlohmann::json{{"enablePosApiUidUpper", false},
                              {"enableAnchorSignal", false},
                              {"enableRaw", false},
                              {"identifier", ""}}));
    EXPECT_EQ(Setting(port, "open.enable.zero.dim.location"),
              (nlohmann::json{{"enable", false}}));
    HttpResult put =
        Http("PUT", port, "/api/v1/configs/open.tag.location.output",
             R"({"value":{"enableRaw":true,"identifier":"x","extra":1}})");
    EXPECT_EQ(put.body["code"], 0) << put.body.dump();
    EXPECT_EQ(Http("GET", port, "/api/v1/system/close").body["code"], 0);
    ASSERT_TRUE(p.WaitExit(kStopTimeout));
  }
  Program p(install, install.exe(), args);
  ASSERT_TRUE(p.WaitServing(port, 90s)) << p.Output();
  EXPECT_EQ(Setting(port, "open.tag.location.output"),
            (nlohmann::json{{"enablePosApiUidUpper", false},
                            {"enableAnchorSignal", false},
                            {"enableRaw", true},
                            {"identifier", "x"}}));
  // No debug tag: no UDP debug input.
  EXPECT_EQ(CountInLogs(data, "debug tag udp input on"), 0);
  EXPECT_EQ(Http("GET", port, "/api/v1/system/close").body["code"], 0);
  EXPECT_TRUE(p.WaitExit(kStopTimeout));
  for (pid_t pid : ProcessesIn(data / "bin")) kill(pid, SIGKILL);
}

class LocationRoutesE2eTest : public ServingProgramTest {
 protected:
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    HttpResult r = Http(method, port_, "/api/v1" + path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path;
    return r.body;
  }
  // The envelope of a coordinate file of kAnchor at `xyz` ("x,y,z")
  // uploaded to map 1 of building 1 (which registers the anchor).
  nlohmann::json PlaceAnchor(const std::string& xyz) {
    const fs::path file = install_.dir() / "coords.csv";
    std::ofstream(file) << "uid,x,y,z\n" << kAnchor << "," << xyz << "\n";
    testing::CurlResult up = testing::Curl(fmt::format(
        "-X PUT 'http://127.0.0.1:{}/api/v1/map_devices/1/update_coordinate' "
        "-F buildingId=1 -F 'file=@{}'",
        port_, file.string()));
    return nlohmann::json::parse(up.body, nullptr, false);
  }
};

TEST_F(LocationRoutesE2eTest, CoordinatesBackupsAndUnsupportedRoutes) {
  // The default building and map of a fresh start are 1 and 1.
  auto env = PlaceAnchor("1.5,2,0");
  ASSERT_EQ(env["code"], 0) << env.dump();

  testing::CurlResult out = testing::Curl(fmt::format(
      "'http://127.0.0.1:{}/api/v1/map_devices/1/export_Coordinate'", port_));
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.body.starts_with("uid,x,y,z,csr,name,decimalUid\n" +
                                   std::string(kAnchor) + ",1.5,2,0,,"))
      << out.body;
  EXPECT_EQ(Call("GET", "/map_devices/7/export_Coordinate")["message"],
            "map not exist");

  auto placed = Call("GET", "/map_devices/1?buildingId=1");
  ASSERT_EQ(placed["code"], 0) << placed.dump();
  ASSERT_EQ(placed["data"]["devices"].size(), 1u) << placed.dump();
  EXPECT_EQ(placed["data"]["devices"][0]["coordinate"]["coords"],
            nlohmann::json::array({1.5, 2, 0}));

  // A parameter write queues a backup 10 s ahead; the 3-s job takes it. The
  // write goes through the gateway companion, which comes online on its own
  // schedule; a write refused before that schedules nothing.
  nlohmann::json valid;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        valid = Call("PUT", "/map_devices/1/valid_param");
        if (valid["code"] != 0) {
          EXPECT_EQ(Call("GET", "/map_devices/1/backups")["data"]["total"], 0);
        }
        return valid["code"] == 0;
      },
      60s))
      << valid.dump();
  const auto written = std::chrono::steady_clock::now();
  nlohmann::json backups;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        backups = Call("GET", "/map_devices/1/backups");
        return backups["data"].value("total", 0) > 0;
      },
      30s))
      << backups.dump();
  const auto took = std::chrono::steady_clock::now() - written;
  EXPECT_GE(took, 9s);
  EXPECT_EQ(backups["data"]["records"].size(), 1u);

  EXPECT_EQ(Call("GET", "/map_devices/debug_input_height")["code"], 59);
  EXPECT_EQ(Call("PUT", "/map_devices/debug_input_height", "{}")["code"], 59);
  EXPECT_EQ(Call("GET", "/map_devices/1/update_area_frequency")["code"], 53);
  EXPECT_EQ(
      Call("GET",
           "/map_devices/1/update_area_frequency?uids=a&areaId=2")["code"],
      58);
}

// A recording started and stopped over REST is served from the recording
// directory of the data directory (the only place the route reads from).
// The start names a device the console knows: the coordinate import
// registers it.
TEST_F(LocationRoutesE2eTest, RecordingStartedOverRestIsDownloaded) {
  const nlohmann::json placed = PlaceAnchor("1,2,0");
  ASSERT_EQ(placed["code"], 0) << placed.dump();
  // The file's uid is stored in the installation's case (lower by default).
  const std::string uid = "a1b2c3d4e5f6";
  nlohmann::json found;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        found = Call("GET", "/devices?pageSize=100");
        for (const auto& d : found["data"].value("records", nlohmann::json())) {
          if (d.value("uid", "") == uid) return true;
        }
        std::this_thread::sleep_for(100ms);
        return false;
      },
      30s))
      << found.dump();

  const nlohmann::json start =
      Call("PUT", "/map_devices/start_record",
           nlohmann::json{{"duration", 60}, {"deviceUids", {uid}}}.dump());
  ASSERT_EQ(start["code"], 0) << start.dump();
  const nlohmann::json status = Call("GET", "/map_devices/record_status");
  EXPECT_EQ(status["data"]["recording"], true) << status.dump();
  EXPECT_EQ(status["data"]["deviceUids"], nlohmann::json::array({uid}));
  EXPECT_EQ(Call("PUT", "/map_devices/stop_record")["code"], 0);

  const auto got = testing::Curl(fmt::format(
      "'http://127.0.0.1:{}/api/v1/map_devices/download_record'", port_));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body.starts_with("UID,name,time,x,y,z,mapId")) << got.body;
  const std::string disposition = got.Header("content-disposition");
  EXPECT_NE(disposition.find("attachment"), std::string::npos) << disposition;
  EXPECT_NE(disposition.find(".csv"), std::string::npos) << disposition;
  bool in_record_dir = false;
  for (const auto& e : fs::directory_iterator(data_ / "record")) {
    in_record_dir =
        in_record_dir ||
        disposition.find(e.path().filename().string()) != std::string::npos;
  }
  EXPECT_TRUE(in_record_dir) << disposition;
}

}  // namespace
}  // namespace vek::e2e
