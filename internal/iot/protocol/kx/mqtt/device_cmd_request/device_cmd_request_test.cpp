/*
 * Tests the command request encoder by publishing JSON messages and inspecting what a recording
 * publisher received in place of a broker. The fixture installs an empty configuration and the
 * recorder for the length of a test. One table pairs commands with the expected request in
 * protobuf text form; the other tests cover lists of several messages, returned errors, the remote
 * environment and the debug log. Records add up within a test, so a test that publishes repeatedly
 * has to clear them before it counts again.
 */
#include "internal/iot/protocol/kx/mqtt/device_cmd_request/device_cmd_request.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/config/config.h"
#include "common/testing/log_capture.h"
#include "internal/iot/protocol/kx/testing/recording_publisher.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"

namespace vek::iot::kx::device_cmd_request {
namespace {

using ::data_sync_msg::DeviceCmdRequestMsg;
using kx::testing::RecordingPublisher;

// Six bytes in hex. With the first byte lowest they form 0xF6E5D4C3B2A1, which is the decimal
// number in kId.
constexpr char kUid[] = "a1b2c3d4e5f6";
// ParseUid("a1b2c3d4e5f6"): the bytes read from the lowest up.
constexpr char kId[] = "271466977538721";

// The configuration starts out empty, so "env" is not "remote" and requests get as far as the
// recorder unless a test installs something else.
class DeviceCmdRequestTest : public ::testing::Test {
 protected:
  // The scoped publisher is built from publisher_, so publisher_ has to stay declared before
  // scoped_: members are initialised in the order of their declaration, whatever this list says.
  DeviceCmdRequestTest()
      : config_(std::make_shared<config::MemoryAdapter>(Json::object())),
        scoped_(publisher_) {}

  // Publishes one message {"name", "data"} and returns the result.
  Status PublishOne(DeviceType kind, const std::string& name, Json data,
                    const std::string& uid = kUid) {
    return Publish(ctx_, kind, uid,
                   Json::array({{{"name", name}, {"data", std::move(data)}}}));
  }

  Context ctx_;
  config::ScopedAdapter config_;
  // Kept by the fixture as well as handed to the scoped publisher, so that a test can read the
  // records and set the answer that publishing returns.
  std::shared_ptr<RecordingPublisher> publisher_ =
      std::make_shared<RecordingPublisher>();
  ScopedPublisher scoped_;
};

// A typo in an expected text is reported together with that text. As this is an EXPECT, the caller
// still goes on to compare whatever was parsed.
DeviceCmdRequestMsg FromText(const std::string& text) {
  DeviceCmdRequestMsg m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Wraps a body in the anchor part with the id of kUid, which the encoder sets on every anchor
// command it builds. With an empty body it describes a command that carries nothing but the id.
std::string Anchor(const std::string& body) {
  return std::string("anchor { id: ") + kId + " " + body + " }";
}

// Runs each row as a list of one message, so a row shows the mapping of its command alone, without
// the effect of neighbours.
TEST_F(DeviceCmdRequestTest, BuildsTheRequestOfEachKindAndName) {
  const struct {
    const char* what;
    DeviceType kind;
    const char* name;
    // Becomes the "data" of the message. The null in the "ReadNetParam" row shows that a command
    // which reads no settings does not need an object there.
    Json data;
    const char* uid;
    std::string want;  // text form of the request; "" for nothing published
  } cases[] = {
      {"find lights the LED for the given seconds",
       DeviceType::kAnchor,
       "Find",
       {{"duration", 5}},
       kUid,
       "type: COMMAND_ANCHOR_CONTROL_LED " +
           Anchor("control_led { duration: 5.0 }")},
      {"find reads a numeric text leniently",
       DeviceType::kAnchor,
       "Find",
       {{"duration", "2.5"}},
       kUid,
       "type: COMMAND_ANCHOR_CONTROL_LED " +
           Anchor("control_led { duration: 2.5 }")},
      {"restart", DeviceType::kAnchor, "Restart", Json::object(), kUid,
       "type: COMMAND_ANCHOR_ENABLE " + Anchor("enable { enable: false }")},
      {"read the network settings", DeviceType::kAnchor, "ReadNetParam",
       nullptr, kUid, "type: COMMAND_ANCHOR_READ_LOCAL_ADDR " + Anchor("")},
      {"write the network settings",
       DeviceType::kAnchor,
       "WriteNetParam",
       {{"enableStaticIp", true},
        {"macValid", true},
        {"mac", "a1B2c3D4e5F6"},
        {"ip", "192.168.1.20"},
        {"subnetMask", "255.255.255.0"},
        {"gateway", "192.168.1.1"},
        {"dns", "8.8.8.8"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_LOCAL_ADDR " +
           Anchor("write_local_addr { ip: '192.168.1.20' "
                  "mac: 'a1:B2:c3:D4:e5:F6' subnet: '255.255.255.0' "
                  "gateway: '192.168.1.1' dns: '8.8.8.8' use_dhcp: false "
                  "customize_mac: true }")},
      {"a mac of 17 characters and dhcp",
       DeviceType::kAnchor,
       "WriteNetParam",
       {{"enableStaticIp", false}, {"mac", "a1:b2:c3:d4:e5:f6"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_LOCAL_ADDR " +
           Anchor("write_local_addr { mac: '00:00:00:00:00:00' "
                  "use_dhcp: true }")},
      {"read the device information of an anchor", DeviceType::kAnchor,
       "ReadDeviceInfo", Json::object(), kUid,
       "type: COMMAND_ANCHOR_READ_INFO " + Anchor("")},
      {"the gateway address comes with the device information",
       DeviceType::kAnchor, "ReadGatewayAddress", Json::object(), kUid,
       "type: COMMAND_ANCHOR_READ_INFO " + Anchor("")},
      // 1677830336 is 0x6401A8C0: the bytes C0 A8 01 64 from the lowest up.
      {"gateway address with port 0",
       DeviceType::kAnchor,
       "WriteGatewayAddress",
       {{"address", "192.168.1.100:0"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_GATEWAY_ADDR " +
           Anchor("write_gateway_addr { address { port: 31006 ip: "
                  "1677830336 } }")},
      {"gateway host name",
       DeviceType::kAnchor,
       "WriteGatewayAddress",
       {{"address", "console.local:1883"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_GATEWAY_ADDR " +
           Anchor("write_gateway_addr { address { port: 1883 domain: "
                  "'console.local' } }")},
      {"a port above 16 bits is no port",
       DeviceType::kAnchor,
       "WriteGatewayAddress",
       {{"address", "10.0.0.1:70000"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_GATEWAY_ADDR " +
           Anchor("write_gateway_addr { address { port: 31006 ip: 16777226 "
                  "} }")},
      {"gateway address without a port",
       DeviceType::kAnchor,
       "WriteGatewayAddress",
       {{"address", "192.168.1.100"}},
       kUid,
       ""},
      {"gateway address with two colons",
       DeviceType::kAnchor,
       "WriteGatewayAddress",
       {{"address", "::1:80"}},
       kUid,
       ""},
      {"anchor firmware series AOA",
       DeviceType::kAnchor,
       "UpgradeAnchorFirmware",
       {{"series", "AOA"}, {"version", "2.1.0"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_FIRMWARE " +
           Anchor("write_firmware { version { series: '2' version: '2.1.0' "
                  "} }")},
      {"anchor firmware series TDOA",
       DeviceType::kAnchor,
       "UpgradeAnchorFirmware",
       {{"series", "TDOA"}, {"version", "1.0"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_FIRMWARE " +
           Anchor("write_firmware { version { series: '1' version: '1.0' } "
                  "}")},
      {"another series is sent unchanged",
       DeviceType::kAnchor,
       "UpgradeAnchorFirmware",
       {{"series", "M6Z"}, {"version", "1.0"}},
       kUid,
       "type: COMMAND_ANCHOR_WRITE_FIRMWARE " +
           Anchor("write_firmware { version { series: 'M6Z' version: '1.0' "
                  "} }")},
      {"tag device information carries only the id", DeviceType::kTag,
       "ReadDeviceInfo", Json::object(), kUid,
       std::string("type: COMMAND_TAG_READ_INFO tag { id: ") + kId + " }"},
      {"tag firmware through the software gateway",
       DeviceType::kSoftGateway,
       "UpgradeTagFirmware",
       {{"series", "ZX_SERIES"}, {"version", "3.2.1"}, {"count", 3}},
       "GATEWAY",
       "type: COMMAND_TAG_WRITE_FIRMWARE tag { write_firmware { version { "
       "series: '3' version: '3.2.1' } loop_count: 3 } }"},
      {"a round count beyond 32 bits is clamped",
       DeviceType::kSoftGateway,
       "UpgradeTagFirmware",
       {{"series", "ZX_SERIES"}, {"version", "1"}, {"count", 1LL << 40}},
       "gateway",
       "type: COMMAND_TAG_WRITE_FIRMWARE tag { write_firmware { version { "
       "series: '3' version: '1' } loop_count: 2147483647 } }"},
      {"a gateway has no device information command", DeviceType::kGateway,
       "ReadDeviceInfo", Json::object(), kUid, ""},
      {"the multicast firmware name has no command",
       DeviceType::kBeacon,
       "UpgradeFirmware",
       {{"series", "TDOA"}},
       "0",
       ""},
      {"an anchor has no tag firmware command",
       DeviceType::kAnchor,
       "UpgradeTagFirmware",
       {{"count", 1}},
       kUid,
       ""},
      {"the location engine has none",
       DeviceType::kLocationEngine,
       "Find",
       {{"duration", 5}},
       kUid,
       ""},
  };
  for (const auto& c : cases) {
    // The loop body is shared by all rows, so a failure would not tell which row it belongs to
    // without this.
    SCOPED_TRACE(c.what);
    // Without this the record of the previous row would be counted in the size check below.
    publisher_->Clear();
    // Success is expected of the rows that publish nothing, too: a name without a command and a
    // malformed gateway address are not reported as errors.
    ASSERT_TRUE(PublishOne(c.kind, c.name, c.data, c.uid));
    auto published = publisher_->Published();
    if (c.want.empty()) {
      EXPECT_TRUE(published.empty());
      continue;
    }
    // Guards the access to the first record. A failed ASSERT leaves the whole test, so the rows
    // after it are not run.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "vek_device_cmd_request");
    // The payload is decoded and compared as a message, so the test does not depend on the exact
    // bytes of the encoding.
    auto got = Decode<DeviceCmdRequestMsg>(published[0].payload);
    ASSERT_TRUE(got);
    DeviceCmdRequestMsg want = FromText(c.want);
    // Compares the whole message, so a field that was set without being named in the row fails it
    // as well.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << "got:  " << got->ShortDebugString()
        << "\nwant: " << want.ShortDebugString();
  }
}

// Covers what the table cannot show: how the messages of one list affect each other.
TEST_F(DeviceCmdRequestTest, TheLastMatchingMessageWinsAndABadAddressStops) {
  const Json find = {{"name", "Find"}, {"data", {{"duration", 1}}}};
  // Has no "data" at all, which is enough because the restart command reads none.
  const Json restart = {{"name", "Restart"}};
  // An anchor has no command of this name, so it must leave the request built before it alone.
  const Json unknown = {{"name", "WriteTagParam"}, {"data", Json::object()}};
  // The address has no colon, so it cannot be split into host and port and the build ends with
  // kStop.
  const Json bad_address = {{"name", "WriteGatewayAddress"},
                            {"data", {{"address", "nohost"}}}};

  // Find is built first, Restart replaces it, and the unknown name at the end changes nothing, so
  // exactly one request goes out.
  ASSERT_TRUE(
      Publish(ctx_, DeviceType::kAnchor, kUid, {find, restart, unknown}));
  auto published = publisher_->Published();
  ASSERT_EQ(published.size(), 1u);
  auto got = Decode<DeviceCmdRequestMsg>(published[0].payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), ::data_sync_msg::COMMAND_ANCHOR_ENABLE);
  // The same message object served for both builds, so nothing of Find's body may be left under
  // the type of Restart.
  EXPECT_FALSE(got->anchor().has_control_led());

  publisher_->Clear();
  // Find alone would be sent. The bad address behind it has to take that back, and the call still
  // succeeds.
  ASSERT_TRUE(Publish(ctx_, DeviceType::kAnchor, kUid, {find, bad_address}));
  EXPECT_TRUE(publisher_->Published().empty());
  // An empty list builds nothing, and a value that is no list is turned away before the loop; both
  // count as success.
  ASSERT_TRUE(Publish(ctx_, DeviceType::kAnchor, kUid, Json::array()));
  ASSERT_TRUE(Publish(ctx_, DeviceType::kAnchor, kUid, Json("Find")));
  EXPECT_TRUE(publisher_->Published().empty());
}

// Goes through three failures in turn: at encoding, at the broker, and with no publisher
// installed.
TEST_F(DeviceCmdRequestTest, InvalidTextAndPublishFailuresAreReturned) {
  // The byte 0xFF cannot occur in UTF-8. The ip is copied as plain text, so the fault first shows
  // when the request is encoded, before anything is handed to the publisher.
  Status s = PublishOne(DeviceType::kAnchor, "WriteNetParam",
                        {{"ip", std::string("192.168.1.\xff")}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(publisher_->Published().empty());

  // From here on the recorder answers with this error, and Publish has to hand its code on
  // unchanged.
  publisher_->Answer(Error(Code::kOperationFailed, "", "broker gone"));
  s = PublishOne(DeviceType::kAnchor, "Restart", Json::object());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);

  // Replaces the fixture's publisher with none for the rest of the test, so this error comes from
  // the sending side and not from the recorder's answer.
  ScopedPublisher none(nullptr);
  s = PublishOne(DeviceType::kAnchor, "Restart", Json::object());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
}

TEST_F(DeviceCmdRequestTest, RemoteEnvPublishesNothing) {
  // Laid over the fixture's empty configuration until the test ends. The request is still built,
  // but the call returns before it is encoded.
  config::ScopedAdapter remote(
      std::make_shared<config::MemoryAdapter>(Json{{"env", "remote"}}));
  EXPECT_TRUE(PublishOne(DeviceType::kAnchor, "Find", {{"duration", 5}}));
  EXPECT_TRUE(publisher_->Published().empty());
}

// Publishes the same command at two log levels, so the level is the only thing that differs
// between the two checks.
TEST_F(DeviceCmdRequestTest, TheRequestIsLoggedAsJsonOnlyAtDebugLevel) {
  vek::testing::ScopedLogCapture log(spdlog::level::info);
  ASSERT_TRUE(PublishOne(DeviceType::kAnchor, "Find", {{"duration", 5}}));
  // The publish before this succeeded, so an empty log shows that the level kept the line out and
  // not an early return.
  EXPECT_EQ(log.Text(), "");
  log.SetLevel(spdlog::level::debug);
  ASSERT_TRUE(PublishOne(DeviceType::kAnchor, "Find", {{"duration", 5}}));
  // Only the beginning of the line is matched, which leaves the rest of the JSON free to change.
  EXPECT_NE(log.Text().find("debug Device cmd request {\"type\":"
                            "\"COMMAND_ANCHOR_CONTROL_LED\""),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace vek::iot::kx::device_cmd_request
