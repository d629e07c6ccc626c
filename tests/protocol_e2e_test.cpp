// The device protocol's start-up in the real program: its settings are
// registered before the web server serves, with the server-address
// broadcast switched off, and the device metadata is in place.
#include <gtest/gtest.h>

#include <string>

#include "tests/program.h"

namespace vek::e2e {
namespace {

class ProtocolStartE2eTest : public ServingProgramTest {
 protected:
  nlohmann::json Setting(const std::string& key) {
    HttpResult r = Http("GET", port_, "/api/v1/configs/" + key);
    EXPECT_EQ(r.status, 200) << key;
    EXPECT_EQ(r.body["code"], 0) << r.body.dump();
    return r.body["data"]["value"];
  }
};

TEST_F(ProtocolStartE2eTest, SettingsAreInPlaceAndTheBroadcastShipsOff) {
  EXPECT_EQ(Setting("open.broadcastServerAddressCfg"),
            nlohmann::json::parse(R"({"enable": false, "localIps": "",
                                      "serverAddr": "", "interval": 10})"));
  EXPECT_EQ(Setting("open.tag.default.param").value("txPower", 0), 66);
  EXPECT_EQ(Setting("open.filter.devices"),
            nlohmann::json::parse(R"({"adverseSelectTags": false,
                                      "tags": {}})"));
  const nlohmann::json meta = Setting("h5.device.meta");
  ASSERT_TRUE(meta.is_array()) << meta.dump();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0]["deviceType"], 6);
  EXPECT_EQ(meta[1]["deviceType"], 4);
  EXPECT_EQ(meta[2]["deviceType"], 5);
}

}  // namespace
}  // namespace vek::e2e
