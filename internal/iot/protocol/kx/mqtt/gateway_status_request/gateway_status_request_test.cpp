/*
 * Runs Publish against a recording publisher under two configurations, checking the sent message,
 * the passing on of a publish error and the silence in remote mode.
 */
#include "internal/iot/protocol/kx/mqtt/gateway_status_request/gateway_status_request.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/config/config.h"
#include "internal/iot/protocol/kx/testing/recording_publisher.h"

namespace vek::iot::kx::gateway_status_request {
namespace {

TEST(GatewayStatusRequestTest, PublishesAnEmptyRequestUnlessRemote) {
  auto publisher = std::make_shared<testing::RecordingPublisher>();
  ScopedPublisher scoped(publisher);
  const Context ctx;
  const Json messages = Json::array({{{"name", "ReadStatus"}}});
  {
    // An empty configuration has no "env", so the request is sent.
    config::ScopedAdapter local(
        std::make_shared<config::MemoryAdapter>(Json::object()));
    ASSERT_TRUE(Publish(ctx, DeviceType::kAnchor, "a1b2c3d4e5f6", messages));
    auto published = publisher->Published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "vek_gateway_status_request");
    EXPECT_EQ(published[0].payload, "");

    // With the publisher answering an error, Publish must return that same code.
    publisher->Answer(Error(Code::kOperationFailed));
    Status s = Publish(ctx, DeviceType::kGateway, "GATEWAY", Json::array());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, Code::kOperationFailed);
  }
  // Drops the earlier records, so the empty list below speaks for the remote call alone.
  publisher->Clear();
  config::ScopedAdapter remote(
      std::make_shared<config::MemoryAdapter>(Json{{"env", "remote"}}));
  EXPECT_TRUE(Publish(ctx, DeviceType::kAnchor, "a1b2c3d4e5f6", messages));
  EXPECT_TRUE(publisher->Published().empty());
}

}  // namespace
}  // namespace vek::iot::kx::gateway_status_request
