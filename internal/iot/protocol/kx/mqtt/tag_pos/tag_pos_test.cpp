#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"
#include "messages/location_msg.pb.h"

namespace vek::iot::kx::tag_pos {
namespace {

TEST(TagPosTest, PositionBecomesOneDirectTagPacket) {
  ::location::TagPosDataMsg msg;
  msg.set_id(0x0605040302010000ull >> 16);  // bytes 00 01 .. 06 from the lowest
  msg.mutable_pos()->set_x(1.5);
  msg.mutable_pos()->set_y(-2);
  msg.mutable_pos()->set_z(0.25);
  msg.set_map_id(3);
  msg.set_seq(41);
  const Json packet = ToPacket(msg, 1'700'000'000'123);
  EXPECT_EQ(packet, Json::parse(R"({
      "deviceType": 5, "nodeType": 1, "uid": "010203040506",
      "messages": [{"type": "Event", "name": "Pos", "data": {
          "pos": [1.5, -2.0, 0.25], "vel": null, "time": 1700000000123,
          "mapId": 3, "cnt": 41}}]})"));
}

TEST(TagPosTest, PayloadsThatAreNotPositionsOrHaveNoId) {
  auto dev = std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped(dev);
  Status bad = ProcessMsg(Context(), "\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);

  ::location::TagPosDataMsg msg;
  msg.set_seq(1);
  EXPECT_TRUE(ProcessMsg(Context(), msg.SerializeAsString()));
  EXPECT_TRUE(dev->Calls().empty());

  dev->OnRegisterDevice([](const auto&) { return OkStatus(); });
  msg.set_id(5);
  EXPECT_TRUE(ProcessMsg(Context(), msg.SerializeAsString()));
  auto reg = dev->RegisterDeviceCalls();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Uid, "050000000000");
  EXPECT_EQ(reg[0].DeviceModel.Type, DeviceType::kTag);
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
