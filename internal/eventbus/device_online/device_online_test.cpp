#include "internal/eventbus/device_online/device_online.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::device_online {
namespace {

// Handlers run in subscription order on the publisher's thread; a handler's
// failure stays in the wrapper and the later handlers still see the event.
TEST(DeviceOnlineTopic, FailingHandlerDoesNotStopTheOthers) {
  testing::ScopedLogCapture log;
  TaskPool pool;
  Bus bus(pool);
  Topic topic = NewTopic(bus);
  std::vector<std::string> calls;
  topic.Subscribe([&](const EventMsg& m) {
    calls.push_back("first " + m.Uid);
    throw std::runtime_error("boom");
  });
  topic.Subscribe([&](const EventMsg& m) {
    calls.push_back("second " + m.Uid + (m.Online ? " on" : " off"));
  });

  const EventMsg msg{{DeviceType::kTag, ""}, "a1", true};
  EXPECT_NO_THROW(topic.Publish(msg));
  EXPECT_EQ(calls, (std::vector<std::string>{"first a1", "second a1 on"}));
  EXPECT_TRUE(log.HasLine("error process device online exception boom"));

  calls.clear();
  bus.Publish(kTopic, 42);  // not an EventMsg: both wrappers log it
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(
      log.HasLine("error process device online exception bad any_cast"));
}

TEST(DeviceOnlineTopic, ProcessWideTopicDeliversToPlainSubscribers) {
  // The subscription outlives the test: it owns what it records.
  auto got = std::make_shared<std::vector<EventMsg>>();
  Context ctx;
  Subscribe(ctx, [got](const EventMsg& m) { got->push_back(m); });
  Publish(ctx, {{DeviceType::kAnchor, ""}, "a2", false});
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), (EventMsg{{DeviceType::kAnchor, ""}, "a2", false}));
}

}  // namespace
}  // namespace vek::device_online
