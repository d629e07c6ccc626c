#include "internal/iot/protocol/kx/mqtt/device_cmd_resp/device_cmd_resp.h"

#include <gtest/gtest.h>

#include "messages/data_sync_msg.pb.h"

namespace vek::iot::kx::device_cmd_resp {
namespace {

using ::data_sync_msg::DeviceCmdRespMsg;

TEST(DeviceCmdRespTest, RepliesBecomeAcknowledgementsOfTheirServices) {
  const struct {
    ::data_sync_msg::CommandType type;
    const char* ack;  // nullptr: no packet
  } cases[] = {
      {::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED, "Find"},
      {::data_sync_msg::COMMAND_ANCHOR_ENABLE, "Restart"},
      {::data_sync_msg::COMMAND_ANCHOR_READ_INFO, "ReadDeviceInfo"},
      {::data_sync_msg::COMMAND_ANCHOR_WRITE_GATEWAY_ADDR, nullptr},
      {::data_sync_msg::COMMAND_ANCHOR_READ_LOCAL_ADDR, nullptr},
      {::data_sync_msg::COMMAND_TAG_READ_INFO, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    DeviceCmdRespMsg msg;
    msg.set_type(c.type);
    msg.mutable_anchor()->set_id(0x010203040506ull);
    auto packet = ToPacket(msg);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->has_value(), c.ack != nullptr);
    if (!c.ack) continue;
    EXPECT_EQ(**packet,
              (Json{{"nodeType", 1},
                    {"deviceType", 4},
                    {"uid", "060504030201"},
                    {"messages", {{{"type", "Ack"}, {"name", c.ack}}}}}));
  }
}

TEST(DeviceCmdRespTest, MalformedReplies) {
  DeviceCmdRespMsg msg;
  msg.set_type(::data_sync_msg::COMMAND_ANCHOR_CONTROL_LED);
  auto no_anchor = ToPacket(msg);
  ASSERT_FALSE(no_anchor);
  EXPECT_EQ(no_anchor.error().code, Code::kInvalidParameter);
  EXPECT_EQ(ProcessMsg(Context(), msg.SerializeAsString()).error().code,
            Code::kInvalidParameter);
  Status bad = ProcessMsg(Context(), "\x0a\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::iot::kx::device_cmd_resp
