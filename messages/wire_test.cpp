// Wire bytes of the cases the peers depend on: implicit versus explicit
// presence, oneof replacement, packed runs, varint versus fixed64 ids, and
// the decoding rules for empty payloads, unknown numbers and map duplicates.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "messages/anchor_tag_common.pb.h"
#include "messages/common.pb.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "messages/gateway_msg.pb.h"
#include "messages/location_msg.pb.h"

namespace vek {
namespace {

// Output is uppercase digit pairs joined by single spaces with none at either end, the exact form
// the expected strings below must use.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: as a signed char, bytes from 80 hex up would shift to a
  // negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Spaces may stand between digit pairs but not inside one. A lone last digit is dropped, and a
// pair that starts with a non-hex character makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Uses EXPECT because ASSERT macros need a function returning void. On failure the test carries on
// with a text that matches no expected string, not even the empty one.
std::string Encode(const google::protobuf::Message& m) {
  auto bytes = EncodeChecked(m);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().ToString();
  return bytes ? *bytes : std::string("<error>");
}

// Eight different bytes make a wrong byte order visible: as fixed64 the id goes out as 08 07 06 05
// 04 03 02 01.
constexpr uint64_t kTagId = 0x0102030405060708ULL;

// Messages are built first, then compared byte for byte with the table. A changed field number,
// wire type or presence rule fails here even where a round trip would still succeed.
TEST(WireTest, GoldenBytes) {
  ::common::Geom empty_geom;

  ::common::Geom circle_then_point;
  circle_then_point.mutable_circle()->set_radius(2.5);
  // Setting a second member of the oneof clears the first, so nothing of the radius reaches the
  // bytes.
  circle_then_point.mutable_point()->add_coords(1.0);

  ::common::Geom::Point point3;
  point3.add_coords(1.0);
  point3.add_coords(2.0);
  point3.add_coords(3.0);

  ::common::HostAddr by_ip;
  // 31006 split into groups of seven bits, lowest first, is 1E, 72, 01; continuation bits on the
  // first two give 9E F2 01.
  by_ip.set_port(31006);
  by_ip.set_ip(0x0A01A8C0);  // 192.168.1.10
  ::common::HostAddr by_name;
  by_name.set_port(31006);
  by_name.set_domain("gw.local");

  ::data_sync_msg::DeviceCmdRequestMsg restart;
  restart.set_type(::data_sync_msg::COMMAND_ANCHOR_ENABLE);
  restart.mutable_anchor()->set_id(1);
  // The false has implicit presence and is dropped, but touching the submessage makes it present,
  // so it goes out as 2A 00, a tag and length zero.
  restart.mutable_anchor()->mutable_enable()->set_enable(false);

  ::data_sync_msg::DeviceCmdRequestMsg write_gateway;
  // This command is number 0, the default of a field with implicit presence, so the bytes begin
  // with the anchor field instead.
  write_gateway.set_type(::data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR);
  write_gateway.mutable_anchor()
      ->mutable_write_gateway_addr()
      ->mutable_address()
      ->set_port(1);

  ::data_sync_msg::DeviceUserDataMsg one_tag;
  one_tag.set_id(kTagId);
  one_tag.set_tx_cnt(1);
  ::data_sync_msg::DeviceUserDataMsg three_tags;
  // Fixed64 elements pack into one run of 3 * 8 = 24 bytes, hence the length 18 in hex after the
  // tag.
  for (uint64_t id : {uint64_t{1}, uint64_t{2}, kTagId}) three_tags.add_ids(id);

  ::anchor_tag_common::GroupTag group;
  // Varints carry seven bits a byte, so bit 63 lands in the tenth byte and 48 bits need seven. The
  // packed run is 17 bytes, 11 in hex.
  group.add_tags(0x8000000000000000ULL);  // top bit set: ten bytes
  group.add_tags(0xFFFFFFFFFFFFULL);      // six-byte id: seven bytes

  ::data_sync_msg::ServiceHeartbeatMsg anchor_zero;
  anchor_zero.set_role(::data_sync_msg::SERVICE_ANCHOR);
  // The id has explicit presence, so an assigned 0 is written as eight zero bytes, unlike in the
  // heartbeat below that never sets it.
  anchor_zero.set_anchor_id(0);
  ::data_sync_msg::ServiceHeartbeatMsg no_anchor;

  ::anchor_tag_common::AreaParam area_0d;
  area_0d.set_area_type(::common::kArea0D);
  ::anchor_tag_common::AreaParam area_1d_std0;
  // The 1D type is number 0 and vanishes from the wire, while the 0 in dis_to_line_std is still
  // sent because that field tracks presence.
  area_1d_std0.set_area_type(::common::kArea1D);
  area_1d_std0.set_dis_to_line_std(0);

  ::common::FirmwareType tag_series_zero;
  // A oneof records which member is set, so even the zero value has to be written.
  tag_series_zero.set_tag_series(::common::kTagZx);

  ::data_sync_msg::ParamMsg empty_system;
  // Calling the mutable accessor is enough to mark a submessage present; no field inside it has to
  // be set.
  empty_system.mutable_system();

  ::anchor_tag_common::AnchorParam at_origin;
  at_origin.mutable_pos();

  const struct {
    const char* name;
    // Being a reference, this needs the messages above to outlive the table. The temporary in the
    // last row lives as long as the array because the braced initializer binds it directly.
    const google::protobuf::Message& msg;
    std::string hex;
  } cases[] = {
      {"Geom with no member", empty_geom, ""},
      {"Geom circle replaced by point", circle_then_point,
       "0A 0A 0A 08 00 00 00 00 00 00 F0 3F"},
      {"Geom.Point with three coordinates packed", point3,
       "0A 18 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 00 00 00 00 00 "
       "00 08 40"},
      {"HostAddr with ip, no domain", by_ip, "10 9E F2 01 18 C0 D1 86 50"},
      {"HostAddr with domain, no ip", by_name,
       "10 9E F2 01 22 08 67 77 2E 6C 6F 63 61 6C"},
      {"Restart carries an empty enable", restart,
       "08 05 12 0B 09 01 00 00 00 00 00 00 00 2A 00"},
      {"command type 0 is off the wire", write_gateway,
       "12 06 1A 04 0A 02 10 01"},
      {"user data for one tag", one_tag, "11 08 07 06 05 04 03 02 01 18 01"},
      {"user data for three tags", three_tags,
       "32 18 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 08 07 06 05 04 "
       "03 02 01"},
      {"group tags are packed varints", group,
       "0A 11 80 80 80 80 80 80 80 80 80 01 FF FF FF FF FF FF 3F"},
      {"heartbeat anchor id present as 0", anchor_zero,
       "08 02 11 00 00 00 00 00 00 00 00"},
      {"heartbeat without anchor id", no_anchor, ""},
      {"area type 0D travels as 4", area_0d, "18 04"},
      {"area type 1D absent, std present as 0", area_1d_std0,
       "59 00 00 00 00 00 00 00 00"},
      {"oneof member at its zero value is present", tag_series_zero, "18 00"},
      {"empty system parameters still present", empty_system, "12 00"},
      {"anchor at the origin keeps pos", at_origin, "42 00"},
      {"status request is empty", ::data_sync_msg::RequestStatusMsg(), ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure; as the check is an EXPECT, the remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Encode(c.msg)), c.hex);
  }
}

TEST(WireTest, IpIsFirstOctetInLowestByte) {
  ::common::HostAddr addr;
  // Tag 18 is field 3 as a varint, and the four bytes after it decode to 0x0A01A8C0, whose lowest
  // byte C0 is 192.
  ASSERT_TRUE(addr.ParseFromString(Unhex("18 C0 D1 86 50")));
  const uint32_t ip = addr.ip();
  EXPECT_EQ(ip & 0xFF, 192u);
  EXPECT_EQ((ip >> 8) & 0xFF, 168u);
  EXPECT_EQ((ip >> 16) & 0xFF, 1u);
  EXPECT_EQ(ip >> 24, 10u);
  EXPECT_TRUE(addr.domain().empty());
}

// Default values with implicit presence are not sent, so zero bytes are a valid message and Decode
// must not report an error for them.
TEST(WireTest, EmptyPayloadsReadAsDefaults) {
  auto req = Decode<::data_sync_msg::RequestStatusMsg>("");
  ASSERT_TRUE(req.has_value());

  auto status = Decode<::data_sync_msg::StatusMsg>("");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->type(), ::data_sync_msg::StatusMsg::ALL);
  EXPECT_TRUE(status->anchors().empty());
  EXPECT_TRUE(status->tags().empty());

  auto beat = Decode<::data_sync_msg::ServiceHeartbeatMsg>("");
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->role(), ::data_sync_msg::SERVICE_GATEWAY);
  // Only the has_ call tells a missing id from a real 0; the getter returns 0 for both.
  EXPECT_FALSE(beat->has_anchor_id());
  EXPECT_EQ(beat->anchor_id(), 0u);

  auto user = Decode<::data_sync_msg::DeviceUserDataMsg>("");
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->has_timeout_ms());
}

TEST(WireTest, ExplicitPresenceSurvivesRoundTrip) {
  auto present = Decode<::data_sync_msg::ServiceHeartbeatMsg>(
      Unhex("08 02 11 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->has_anchor_id());
  EXPECT_EQ(present->anchor_id(), 0u);

  ::anchor_tag_common::TagStatus tag;
  // An explicit false counts as present and must come back set, while the untouched fields stay
  // unset.
  tag.set_is_moving(false);
  auto back = Decode<::anchor_tag_common::TagStatus>(Encode(tag));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->has_is_moving());
  EXPECT_FALSE(back->has_firmware_update_progress());
  EXPECT_FALSE(back->has_battery_info());
}

TEST(WireTest, UnknownEnumNumbersAndFieldsSurvive) {
  // type 11 is not a declared command; field 99 is not in the schema.
  auto resp =
      Decode<::data_sync_msg::DeviceCmdRespMsg>(Unhex("08 0B 98 06 07"));
  ASSERT_TRUE(resp.has_value());
  // The number is kept rather than replaced by the default, so code that switches on type must
  // expect values CommandType_IsValid rejects.
  EXPECT_EQ(static_cast<int>(resp->type()), 11);
  EXPECT_FALSE(::data_sync_msg::CommandType_IsValid(resp->type()));

  // The unknown field sits between known ones: 98 06 is tag 792, or 99 * 8 with wire type 0, and
  // 07 is its value. Decoding must skip exactly these bytes to reach tx and rx.
  auto cnt = Decode<::gateway::DiagTrxCntMsg>(
      Unhex("09 08 07 06 05 04 03 02 01 98 06 07 10 05 18 06"));
  ASSERT_TRUE(cnt.has_value());
  EXPECT_EQ(cnt->id(), kTagId);
  EXPECT_EQ(cnt->tx(), 5u);
  EXPECT_EQ(cnt->rx(), 6u);
}

TEST(WireTest, MapKeysZeroAndDuplicates) {
  // Two entries with key 0: is_moving true, then is_moving false. The last
  // wins.
  const std::string entry_true = "1A 0D 09 00 00 00 00 00 00 00 00 12 02 20 01";
  const std::string entry_false =
      "1A 0D 09 00 00 00 00 00 00 00 00 12 02 20 00";
  auto status =
      Decode<::data_sync_msg::StatusMsg>(Unhex(entry_true + " " + entry_false));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->tags().size(), 1u);
  // at() on a protobuf map aborts when the key is missing, so the key is asserted first.
  ASSERT_TRUE(status->tags().contains(0));
  // Present and false together can only come from the second entry.
  EXPECT_TRUE(status->tags().at(0).has_is_moving());
  EXPECT_FALSE(status->tags().at(0).is_moving());

  ::data_sync_msg::TargetFirmware fw;
  (*fw.mutable_tag_firmwares())[""].mutable_version()->set_version("1.0");
  auto back = Decode<::data_sync_msg::TargetFirmware>(Encode(fw));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->tag_firmwares().contains(""));
  EXPECT_EQ(back->tag_firmwares().at("").version().version(), "1.0");
}

// The deprecated fields are exercised on purpose: peers may still send them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(WireTest, OneofsAndDeprecatedFieldsRoundTrip) {
  ::data_sync_msg::DeviceCmdRespMsg resp;
  resp.set_type(::data_sync_msg::COMMAND_ANCHOR_WRITE_LOCAL_ADDR);
  resp.mutable_anchor()->mutable_info()->set_ip("10.0.0.2");
  resp.mutable_anchor()->mutable_local_addr()->set_mac(
      "00:11:22:33:44:55");  // replaces info
  auto back = Decode<::data_sync_msg::DeviceCmdRespMsg>(Encode(resp));
  ASSERT_TRUE(back.has_value());
  // Reading an unset oneof member returns a default instance instead of failing, so the active
  // case is checked too.
  EXPECT_EQ(back->anchor().resp_case(),
            ::anchor_tag_common::AnchorCmdResp::kLocalAddr);
  EXPECT_EQ(back->anchor().local_addr().mac(), "00:11:22:33:44:55");

  ::data_sync_msg::ParamMsg param;
  (*param.mutable_anchors())[7].set_master_clock_level(3);
  (*param.mutable_areas())[2].set_name("a");
  (*param.mutable_area_adj_table())["x"].add_segments();
  (*(*param.mutable_master2slave_dis_table())[9].mutable_values())[4] = 1.5f;
  auto p = Decode<::data_sync_msg::ParamMsg>(Encode(param));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->anchors().at(7).master_clock_level(), 3u);
  EXPECT_EQ(p->areas().at(2).name(), "a");
  EXPECT_EQ(p->area_adj_table().at("x").segments_size(), 1);
  // 1.5 is exact in a float, so strict equality holds.
  EXPECT_EQ(p->master2slave_dis_table().at(9).values().at(4), 1.5f);

  ::location::TagPosDataMsg pos;
  pos.set_area_id(5);
  auto q = Decode<::location::TagPosDataMsg>(Encode(pos));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->area_id(), 5u);
  EXPECT_FALSE(q->has_pos());
}
#pragma GCC diagnostic pop

TEST(WireTest, MalformedPayloadsAreRefused) {
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"invalid UTF-8 in a text field", "22 01 FF"},
      {"truncated length-delimited field", "22 05 61"},
      {"truncated varint", "10 9E"},
      {"field number 0", "00 01"},
  };
  // The bytes claim what they do not deliver: length 05 is followed by one byte, and 9E has its
  // continuation bit set but ends the input. Every case must give the same error code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto addr = Decode<::common::HostAddr>(Unhex(c.hex));
    ASSERT_FALSE(addr.has_value());
    EXPECT_EQ(addr.error().code, Code::kInvalidParameter);
  }
  // The same byte in a bytes field is data, not text.
  auto fw = Decode<::anchor_tag_common::Firmware>(Unhex("12 01 FF"));
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(fw->data(), "\xFF");
}

}  // namespace
}  // namespace vek
