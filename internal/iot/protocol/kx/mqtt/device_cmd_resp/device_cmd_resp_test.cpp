/*
 * Checks how replies become packets: protobuf messages are built, run through Handle with a
 * recording sink, and the results compared as whole JSON values, message order included. The
 * builders at the top make both sides, Reply with a fill function for the input and Packet with
 * Msg and Ack for the expected output. The fixture puts a fake device service in place and resets
 * the uid case around each of its tests, since both are state outside the handler that its results
 * depend on. The table tests at the end call the conversion functions directly and need no
 * fixture.
 */
#include "internal/iot/protocol/kx/mqtt/device_cmd_resp/device_cmd_resp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "messages/data_sync_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::device_cmd_resp {
namespace {

using ::data_sync_msg::DeviceCmdRespMsg;
namespace dsm = ::data_sync_msg;

// A uid lists the id's bytes from the lowest up, two hex digits each. The bytes of each id all
// differ, so a wrong byte order shows in the comparison.
constexpr uint64_t kAnchorId = 0x010203040506ull;  // uid "060504030201"
constexpr uint64_t kTagId = 0x0a0b0c0d0e0full;     // uid "0f0e0d0c0b0a"

// A null `data` leaves the member out altogether. The comparison is exact, so an added "data":
// null would make an Ack differ from the one the handler builds.
Json Msg(const char* type, const char* name, Json data = Json()) {
  Json m = {{"type", type}, {"name", name}};
  if (!data.is_null()) m["data"] = std::move(data);
  return m;
}
Json Ack(const char* name) { return Msg("Ack", name); }
// The order of `messages` counts, as they become a JSON array; the order of the object's keys does
// not.
Json Packet(int kind, const char* uid, const std::vector<Json>& messages) {
  return Json{{"nodeType", 1},
              {"deviceType", kind},
              {"uid", uid},
              {"messages", Json(messages)}};
}

// `fill` may be null, which leaves a reply with nothing but its type; the missing-part cases use
// that.
DeviceCmdRespMsg Reply(dsm::CommandType type,
                       const std::function<void(DeviceCmdRespMsg&)>& fill) {
  DeviceCmdRespMsg m;
  m.set_type(type);
  if (fill) fill(m);
  return m;
}
// Sets the id and no content, which is enough for the types that are answered by a bare Ack.
void Anchor(DeviceCmdRespMsg& m) { m.mutable_anchor()->set_id(kAnchorId); }
// The two flags choose the optional members. Each adds its own messages to the type 3 packet, so
// the four combinations are tested separately.
void AnchorInfo(DeviceCmdRespMsg& m, bool addr, bool version) {
  Anchor(m);
  auto* info = m.mutable_anchor()->mutable_info();
  info->set_hardware_series("4");
  info->set_ip("192.168.1.20");
  info->set_mac("aa:bb:cc:dd:ee:ff");
  if (addr) {
    // The ip is read from the lowest byte up: c0, a8, 01, 0a give 192, 168, 1, 10. The domain is
    // set as well to show that an ip other than 0 wins over it.
    info->mutable_target_addr()->set_ip(0x0a01a8c0);  // 192.168.1.10
    info->mutable_target_addr()->set_port(31006);
    info->mutable_target_addr()->set_domain("ignored");
  }
  if (version) {
    info->mutable_version()->set_series("1");
    info->mutable_version()->set_version("1.3.5.2");
  }
}
// Step 0 is the BEGIN that the software gateway acknowledges when `anchor` is 0. The error text is
// set in every reply, so a packet that carried it would fail the exact comparison.
void TagFirmware(DeviceCmdRespMsg& m, bool success, uint64_t anchor, int step,
                 float progress) {
  m.mutable_tag()->set_id(kTagId);
  auto* w = m.mutable_tag()->mutable_write_firmware();
  w->set_success(success);
  w->set_anchor_id(anchor);
  w->set_step(
      static_cast<::anchor_tag_common::TagCmdResp_WriteFirmware_Step>(step));
  w->set_progress(progress);
  w->set_err_info("not used");
}

// Replaces the registered device service for the length of a test, so that calls are recorded
// instead of carried out.
class DeviceCmdRespTest : public ::testing::Test {
 protected:
  // The uid case is process-wide. It is reset before a test so that lower case can be relied on,
  // and after it so that a test that switched to upper case does not affect the next.
  void SetUp() override { utility::testing::ResetUidCaseMode(); }
  void TearDown() override { utility::testing::ResetUidCaseMode(); }

  // The packets handed on for `msg`.
  std::vector<Json> Handled(const DeviceCmdRespMsg& msg, Status* st = nullptr) {
    std::vector<Json> packets;
    Status s = Handle(Context(), msg, [&](const Context&, Json p) {
      packets.push_back(std::move(p));
    });
    if (st) *st = s;
    // A caller that passes no `st` expects success, so an error fails the test here; one that
    // passes `st` judges the status itself. The streamed text is evaluated only on failure, so
    // error() is not called on a successful status.
    EXPECT_TRUE(st || s) << s.error().ToString();
    return packets;
  }

  // Declared before the override, which is initialised from it; members are initialised in this
  // order.
  std::shared_ptr<vek::testing::FakeDevice> dev_ =
      std::make_shared<vek::testing::FakeDevice>();
  service::ScopedOverride<IDevice> dev_override_{dev_};
};

// One row per reply shape, with the exact packets expected. An empty list means that the reply is
// accepted without error but gives nothing, which differs from the failures tested further down.
TEST_F(DeviceCmdRespTest, RepliesByCommandType) {
  const Json info_status =
      Msg("Status", "DeviceInfo",
          {{"ip", "192.168.1.20"}, {"mac", "aa:bb:cc:dd:ee:ff"}});
  // AnchorInfo sets the hardware series "4", which the anchor table turns into "Q51B".
  const Json product = Msg("Status", "Product", {{"product", "Q51B"}});
  const Json address =
      Msg("Shadow", "GatewayAddress", {{"address", "192.168.1.10:31006"}});
  const Json firmware =
      Msg("Firmware", "Firmware", {{"series", "TDOA"}, {"version", "1.3.5.2"}});
  const char* a = "060504030201";
  const struct {
    const char* name;
    DeviceCmdRespMsg msg;
    std::vector<Json> packets;
  } cases[] = {
      {"1 anchor firmware, content not examined",
       Reply(dsm::COMMAND_ANCHOR_WRITE_FIRMWARE, Anchor),
       {Packet(4, a, {Ack("UpgradeAnchorFirmware")})}},
      {"2 find",
       Reply(dsm::COMMAND_ANCHOR_CONTROL_LED, Anchor),
       {Packet(4, a, {Ack("Find")})}},
      {"3 read info",
       Reply(dsm::COMMAND_ANCHOR_READ_INFO,
             [](auto& m) { AnchorInfo(m, false, false); }),
       {Packet(4, a, {product, info_status, Ack("ReadDeviceInfo")})}},
      {"3 with version",
       Reply(dsm::COMMAND_ANCHOR_READ_INFO,
             [](auto& m) { AnchorInfo(m, false, true); }),
       {Packet(4, a, {product, info_status, Ack("ReadDeviceInfo"), firmware})}},
      {"3 with target address",
       Reply(dsm::COMMAND_ANCHOR_READ_INFO,
             [](auto& m) { AnchorInfo(m, true, false); }),
       {Packet(4, a,
               {product, address, Ack("ReadGatewayAddress"), info_status,
                Ack("ReadDeviceInfo")})}},
      {"3 with both",
       Reply(dsm::COMMAND_ANCHOR_READ_INFO,
             [](auto& m) { AnchorInfo(m, true, true); }),
       {Packet(4, a,
               {product, address, Ack("ReadGatewayAddress"), info_status,
                Ack("ReadDeviceInfo"), firmware})}},
      {"5 restart",
       Reply(dsm::COMMAND_ANCHOR_ENABLE, Anchor),
       {Packet(4, a, {Ack("Restart")})}},
      {"6 read local address gives nothing",
       Reply(dsm::COMMAND_ANCHOR_READ_LOCAL_ADDR,
             [](auto& m) {
               // The address part is filled in, so the empty result comes from the type and not
               // from a missing part.
               Anchor(m);
               m.mutable_anchor()->mutable_local_addr()->set_ip("1.2.3.4");
             }),
       {}},
      {"7 net param",
       Reply(dsm::COMMAND_ANCHOR_WRITE_LOCAL_ADDR,
             [](auto& m) {
               Anchor(m);
               auto* l = m.mutable_anchor()->mutable_local_addr();
               l->set_ip("10.0.0.5");
               l->set_mac("aa:bb:cc:dd:ee:ff");
               l->set_subnet("255.255.255.0");
               l->set_gateway("10.0.0.1");
               l->set_dns("10.0.0.2");
               // Reported inverted: DHCP in use means "enableStaticIp" false. The flag below
               // becomes "macValid", and the mac loses its colons on the way, "aa:bb:cc:dd:ee:ff"
               // becoming "aabbccddeeff".
               l->set_use_dhcp(true);
               l->set_customize_mac(true);
             }),
       {Packet(4, a,
               {Msg("Shadow", "NetParam",
                    {{"enableStaticIp", false},
                     {"macValid", true},
                     {"mac", "aabbccddeeff"},
                     {"ip", "10.0.0.5"},
                     {"subnetMask", "255.255.255.0"},
                     {"gateway", "10.0.0.1"},
                     {"dns", "10.0.0.2"}}),
                Ack("ReadNetParam")})}},
      {"30 tag info",
       Reply(dsm::COMMAND_TAG_READ_INFO,
             [](auto& m) {
               m.mutable_tag()->set_id(kTagId);
               auto* info = m.mutable_tag()->mutable_info();
               // Product and firmware series have separate tables: "16" gives the product "M61",
               // while the version's series "3" gives "ZX_SERIES".
               info->set_hardware_series("16");
               info->mutable_version()->set_series("3");
               info->mutable_version()->set_version("2.0.1");
             }),
       {Packet(5, "0f0e0d0c0b0a",
               {Ack("ReadDeviceInfo"),
                Msg("Status", "Product", {{"product", "M61"}}),
                Msg("Firmware", "Firmware",
                    {{"series", "ZX_SERIES"}, {"version", "2.0.1"}})})}},
      {"30 tag info without version",
       Reply(dsm::COMMAND_TAG_READ_INFO,
             [](auto& m) {
               m.mutable_tag()->set_id(kTagId);
               // Here "3" is a hardware series, so it gives "M4" followed by the text, "M43". With
               // no version set, the Firmware message is left out.
               m.mutable_tag()->mutable_info()->set_hardware_series("3");
             }),
       {Packet(5, "0f0e0d0c0b0a",
               {Ack("ReadDeviceInfo"),
                Msg("Status", "Product", {{"product", "M43"}})})}},
      {"31 progress on the anchor",
       Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
             [](auto& m) { TagFirmware(m, true, kAnchorId, 1, 0.257f); }),
       {Packet(4, a,
               {Msg("Event", "TagUpgradeProgress",
                    {{"series", "ZX_SERIES"}, {"progress", 26}})})}},
      {"31 begin without anchor",
       Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
             [](auto& m) { TagFirmware(m, true, 0, 0, 0); }),
       {Packet(6, "gateway", {Ack("UpgradeTagFirmware")})}},
      {"31 end without anchor",
       Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
             [](auto& m) { TagFirmware(m, true, 0, 1, 1); }),
       {}},
      {"31 failed step",
       Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
             [](auto& m) { TagFirmware(m, false, kAnchorId, 0, 0.5f); }),
       {}},
      {"4 unknown to the converter",
       Reply(static_cast<dsm::CommandType>(4), Anchor),
       {}},
      {"32 tag call", Reply(dsm::COMMAND_TAG_CALL, Anchor), {}},
      {"99 unknown", Reply(static_cast<dsm::CommandType>(99), Anchor), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handled(c.msg), c.packets);
  }
  // None of the types in the table reaches the device service; only type 0 does, which has its own
  // test.
  EXPECT_TRUE(dev_->Calls().empty());
}

// Type 0 has two effects to check: no packet reaches the sink, and exactly one asynchronous
// invocation reaches the device service.
TEST_F(DeviceCmdRespTest, GatewayAddressWrittenAsksForTheReadBack) {
  EXPECT_TRUE(
      Handled(Reply(dsm::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR, Anchor)).empty());
  const auto calls = dev_->AsyncInvokeServiceCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Uid, "060504030201");
  EXPECT_EQ(calls[0].Name, "ReadDeviceInfo");
  // The read-back is requested without arguments and without further service names.
  EXPECT_TRUE(calls[0].Data.is_null());
  EXPECT_TRUE(calls[0].OtherNames.empty());

  // Without a device service the handling fails as a programming error.
  service::ScopedOverride<IDevice> none{nullptr};
  // The missing service surfaces as an exception and not as a Status, so Handled never gets to its
  // own check.
  EXPECT_THROW(
      (void)Handled(Reply(dsm::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR, Anchor)),
      PanicError);
}

// The software gateway's uid is a fixed word that follows the case mode. The anchor's uid consists
// of digits, so it reads the same in both modes.
TEST_F(DeviceCmdRespTest, UidCaseOfTheSoftwareGatewayAndTheDevices) {
  ASSERT_TRUE(utility::EnableUidUpperCase());
  EXPECT_EQ(
      Handled(Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
                    [](auto& m) { TagFirmware(m, true, 0, 0, 0); })),
      (std::vector<Json>{Packet(6, "GATEWAY", {Ack("UpgradeTagFirmware")})}));
  EXPECT_EQ(Handled(Reply(dsm::COMMAND_ANCHOR_CONTROL_LED, Anchor)),
            (std::vector<Json>{Packet(4, "060504030201", {Ack("Find")})}));
}

// Each message names the command type and the first part found missing, outermost first: the
// anchor or tag itself, then the member its type reads. A filled part of another kind does not
// stand in for it, as the rows with local_addr in place of info and an anchor in place of a tag
// show.
TEST_F(DeviceCmdRespTest, MissingPartsFailTheHandling) {
  const struct {
    DeviceCmdRespMsg msg;
    const char* message;
  } cases[] = {
      {Reply(dsm::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR, nullptr),
       "COMMAND_ANCHOR_WRITE_GATEWAY_ADDR: missing anchor"},
      {Reply(dsm::COMMAND_ANCHOR_CONTROL_LED, nullptr),
       "COMMAND_ANCHOR_CONTROL_LED: missing anchor"},
      {Reply(dsm::COMMAND_ANCHOR_READ_INFO, Anchor),
       "COMMAND_ANCHOR_READ_INFO: missing info"},
      {Reply(dsm::COMMAND_ANCHOR_READ_INFO,
             [](auto& m) {
               Anchor(m);
               m.mutable_anchor()->mutable_local_addr();
             }),
       "COMMAND_ANCHOR_READ_INFO: missing info"},
      {Reply(dsm::COMMAND_ANCHOR_WRITE_LOCAL_ADDR, Anchor),
       "COMMAND_ANCHOR_WRITE_LOCAL_ADDR: missing local_addr"},
      {Reply(dsm::COMMAND_TAG_READ_INFO, Anchor),
       "COMMAND_TAG_READ_INFO: missing tag"},
      {Reply(dsm::COMMAND_TAG_READ_INFO,
             [](auto& m) { m.mutable_tag()->set_id(kTagId); }),
       "COMMAND_TAG_READ_INFO: missing info"},
      {Reply(dsm::COMMAND_TAG_WRITE_FIRMWARE,
             [](auto& m) { m.mutable_tag()->mutable_info(); }),
       "COMMAND_TAG_WRITE_FIRMWARE: missing write_firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts as success, so the failure asserted below can only have come from Handle.
    Status st = OkStatus();
    EXPECT_TRUE(Handled(c.msg, &st).empty());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_EQ(st.error().message, c.message);
  }
  EXPECT_TRUE(dev_->Calls().empty());

  // Through the topic handler: the payload's error, nothing else.
  DeviceCmdRespMsg no_anchor = Reply(dsm::COMMAND_ANCHOR_CONTROL_LED, nullptr);
  // The reply decodes well, so this error comes from the conversion and shows that ProcessMsg
  // passes it on.
  EXPECT_EQ(ProcessMsg(Context(), no_anchor.SerializeAsString()).error().code,
            Code::kInvalidParameter);
  // In the protobuf wire format 0x0a announces a length-delimited field 1, and 0xff is a length
  // byte that promises another byte. The payload ends there, so decoding fails.
  Status bad = ProcessMsg(Context(), "\x0a\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
}

// The number decides, not the spelling, so "01" equals "1". Text that is not purely decimal
// digits, such as "1.0", " 1" or "-4", passes through unchanged; "Q51" is the one text that is
// rewritten.
TEST(DeviceCmdRespTables, AnchorProduct) {
  const struct {
    const char* series;
    const char* product;
  } cases[] = {{"1", "Q52"},   {"2", "Q52"},   {"01", "Q52"}, {"3", "Q52S"},
               {"5", "Q52S"},  {"4", "Q51B"},  {"0", "0"},    {"6", "6"},
               {"9", "9"},     {"abc", "abc"}, {"", ""},      {"Q51", "Q52"},
               {"1.0", "1.0"}, {" 1", " 1"},   {"-4", "-4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(AnchorProduct(c.series), c.product);
  }
}

// The number selects the rule but the original text is appended: "03" falls within 1..7 and gives
// "M403", not "M43". The values just outside the ranges, 0, 8, 15 and 24, come back as they are.
TEST(DeviceCmdRespTables, TagProduct) {
  const struct {
    const char* series;
    const char* product;
  } cases[] = {{"1", "M41"},   {"3", "M43"},   {"7", "M47"},   {"03", "M403"},
               {"8", "8"},     {"15", "15"},   {"16", "M61"},  {"17", "M62R"},
               {"18", "M62F"}, {"19", "M61R"}, {"20", "M61W"}, {"21", "M62Y"},
               {"22", "M60"},  {"23", "M63"},  {"24", "24"},   {"0", "0"},
               {"x", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(TagProduct(c.series), c.product);
  }
}

// Every code goes through both functions, since the tables do not overlap: "1" is "TDOA" for an
// anchor but stays "1" for a tag, and "3" the other way round.
TEST(DeviceCmdRespTables, FirmwareSeries) {
  const struct {
    const char* code;
    const char* anchor;
    const char* tag;
  } cases[] = {{"1", "TDOA", "1"},        {"01", "TDOA", "01"},
               {"2", "AOA", "2"},         {"3", "3", "ZX_SERIES"},
               {"03", "03", "ZX_SERIES"}, {"4", "4", "4"},
               {"TDOA", "TDOA", "TDOA"},  {"", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(AnchorSeries(c.code), c.anchor);
    EXPECT_EQ(TagSeries(c.code), c.tag);
  }
}

// The domain counts only when the ip is 0. With neither set the result is still well formed as
// text, ":0", and not an error.
TEST(DeviceCmdRespTables, HostAddress) {
  const struct {
    uint32_t ip;
    const char* domain;
    uint32_t port;
    const char* address;
  } cases[] = {{0x0a01a8c0, "", 31006, "192.168.1.10:31006"},
               {0x0a01a8c0, "host.example", 80, "192.168.1.10:80"},
               {0, "host.example", 31006, "host.example:31006"},
               {0, "", 0, ":0"},
               {0xffffffff, "", 65535, "255.255.255.255:65535"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ::common::HostAddr a;
    a.set_ip(c.ip);
    a.set_domain(c.domain);
    a.set_port(c.port);
    EXPECT_EQ(HostAddress(a), c.address);
  }
}

// The half is added before truncation, so 0.994 gives 99.9 and then 99, while 0.995 reaches 100.
// For 4.3e7 the product 4.3e9 exceeds the 32-bit maximum and is clamped; 4.2e9 still fits, and at
// that size the added half is lost in single precision.
TEST(DeviceCmdRespTables, ProgressPercent) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float fraction;
    uint32_t percent;
  } cases[] = {{0.257f, 26},
               {0.0f, 0},
               {1.0f, 100},
               {0.994f, 99},
               {0.995f, 100},
               {-0.004f, 0},  // 0.1 truncates to 0
               {-0.5f, 0},
               {std::nanf(""), 0},
               {-inf, 0},
               {inf, UINT32_MAX},
               {4.3e7f, UINT32_MAX},
               {4.2e7f, 4200000000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(ProgressPercent(c.fraction), c.percent);
  }
}

}  // namespace
}  // namespace vek::iot::kx::device_cmd_resp
