/*
 * Exercises the checked codec from the inside out: the UTF-8 validator on raw bytes, then the
 * field path reported for bad text at different depths, then refusal and round trip of a whole
 * message, decoding over old contents, and the log bridge. The messages with bad text are built
 * through setters, which accept any bytes, because parsing would refuse them. The log test swaps
 * spdlog's global default logger and has to put it back before it ends.
 */
#include "messages/encode.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

#include "messages/anchor_tag_common.pb.h"
#include "messages/common.pb.h"
#include "messages/data_sync_msg.pb.h"

namespace vek {
namespace {

TEST(Utf8Test, Validation) {
  // The text with a NUL is given its length, 3, because a plain literal would end at the NUL. The
  // E4 case is split into two literals because "a" and "b" are hex digits and would otherwise join
  // the escape.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "TDOA 1.2.3", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE4\xB8\xAD", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"embedded NUL", std::string("a\0b", 3), true},
      {"stray continuation", "\x80", false},
      {"lone lead byte", "\xFF", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"lead followed by ascii",
       "\xE4"
       "ab",
       false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

TEST(FindInvalidUtf8Test, ReportsTheFieldPath) {
  ::data_sync_msg::DeviceCmdRequestMsg in_oneof;
  in_oneof.mutable_anchor()->mutable_write_local_addr()->set_mac("\xFF");

  ::common::EntityIds in_repeated;
  in_repeated.add_ids("ok");
  in_repeated.add_ids("bad\xC3");

  ::data_sync_msg::ParamMsg in_map_value;
  (*in_map_value.mutable_tags())[3].set_name("\x80");

  ::data_sync_msg::TargetFirmware in_map_key;
  (*in_map_key.mutable_anchor_firmwares())["\xFE"];

  ::anchor_tag_common::AnchorCmdResp deep;
  deep.mutable_info()->mutable_version()->set_series("\xED\xA0\x80");

  ::anchor_tag_common::Firmware bytes_only;
  // Both fields are of type bytes, so the walk has to pass over contents that it would refuse in a
  // string field.
  bytes_only.set_data("\xFF\xFE");
  bytes_only.set_checksum("\x80");
  bytes_only.mutable_version()->set_series("3");

  // The table holds references, not copies. The messages above outlive it, and the temporary
  // StatusMsg bound to a reference member lives as long as the table.
  const struct {
    const char* name;
    const google::protobuf::Message& msg;
    std::optional<std::string> path;
  } cases[] = {
      {"oneof member", in_oneof, "anchor.write_local_addr.mac"},
      {"repeated text", in_repeated, "ids[1]"},
      {"map value", in_map_value, "tags[0].value.name"},
      {"map key", in_map_key, "anchor_firmwares[0].key"},
      {"nested", deep, "info.version.series"},
      {"bytes are not text", bytes_only, std::nullopt},
      {"empty message", ::data_sync_msg::StatusMsg(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindInvalidUtf8(c.msg), c.path);
  }
}

TEST(EncodeCheckedTest, RefusesInvalidTextAndKeepsValidBytes) {
  ::data_sync_msg::ParamMsg param;
  param.set_type(::data_sync_msg::ParamMsg::TARGET_FIRMWARE_PARAM);
  auto& fw = (*param.mutable_target_firmware()->mutable_tag_firmwares())["3"];
  fw.mutable_version()->set_series("3");
  fw.mutable_version()->set_version("1.0\xFF");
  fw.set_data("\xFF\x00\x80");

  auto refused = EncodeChecked(param);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::kInvalidParameter);
  EXPECT_NE(refused.error().message.find(
                "target_firmware.tag_firmwares[0].value.version.version"),
            std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("data_sync_msg.ParamMsg"),
            std::string::npos);

  // Re-fetched: map contents read through reflection must not be changed
  // through a reference taken before that read.
  (*param.mutable_target_firmware()->mutable_tag_firmwares())["3"]
      .mutable_version()
      ->set_version("1.0");
  auto bytes = EncodeChecked(param);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().ToString();
  auto back = Decode<::data_sync_msg::ParamMsg>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target_firmware().tag_firmwares().at("3").data(), fw.data());
}

TEST(DecodeTest, ReplacesPreviousContents) {
  ::common::HostAddr addr;
  addr.set_domain("old");
  // 0x10 is the tag of field 2 with wire type 0 (2 << 3 | 0) and 0x01 its value, so port becomes
  // 1. The payload has no domain, so "old" must be gone.
  ASSERT_TRUE(DecodeInto("\x10\x01", &addr).has_value());
  EXPECT_EQ(addr.port(), 1u);
  EXPECT_TRUE(addr.domain().empty());
}

TEST(ProtobufLogTest, RuntimeComplaintsReachTheApplicationLogger) {
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  spdlog::set_default_logger(capture);
  InstallProtobufLogHandler();

  ::common::HostAddr addr;
  // 0x22 is field 4 with wire type 2 (4 << 3 | 2), then length 1 and the byte FF. The domain is
  // not UTF-8, so parsing fails and the runtime logs it.
  EXPECT_FALSE(addr.ParseFromString(std::string("\x22\x01\xFF", 3)));

  // Restored before the checks: the capturing logger writes to the local stream, which must not
  // stay reachable through the global logger after the test.
  spdlog::set_default_logger(previous);
  EXPECT_NE(lines.str().find("common.HostAddr.domain"), std::string::npos)
      << lines.str();
  EXPECT_NE(lines.str().find("[error]"), std::string::npos) << lines.str();
}

}  // namespace
}  // namespace vek
