/*
 * Checks named subscriptions on the position topic when a handler throws, when a name is reused or
 * removed, and when the event is shared. Each test publishes on the fixture's own bus, and
 * delivery is synchronous, so results can be asserted directly after Publish.
 */
#include "internal/eventbus/location_pos/location_pos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek::location_pos {
namespace {

class LocationPosTest : public ::testing::Test {
 protected:
  Msg Event(const std::string& uid) {
    return std::make_shared<const PosEvent>(
        PosEvent{uid, Json{{"mapId", 1}, {"pos", {1, 2, 3}}}});
  }

  testing::ScopedLogCapture log_;
  // The declaration order matters: the bus is built on the pool and the topic on the bus, and
  // destruction runs in reverse.
  TaskPool pool_;
  Bus bus_{pool_};
  Topic topic_ = NewTopic(bus_);
};

// A throwing handler neither reaches the publisher nor keeps the other
// handlers of the same publication from running (the bare bus would skip
// them), and it stays subscribed.
TEST_F(LocationPosTest, FailingHandlerIsContained) {
  std::vector<std::string> got;
  for (const char* name : {"a", "b", "c"}) {
    // Each handler owns its name as a std::string, so it outlives the loop variable and ==
    // compares text, not pointers.
    Subscribe(topic_, name, [&, name = std::string(name)](const PosEvent& e) {
      got.push_back(name + e.uid);
      if (name == "b") throw std::runtime_error("pos has 2 numbers");
    });
  }
  EXPECT_NO_THROW(topic_.Publish(Event("t1")));
  EXPECT_NO_THROW(topic_.Publish(Event("t2")));
  // Sorting keeps the test independent of the order in which differently named handlers run.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"at1", "at2", "bt1", "bt2", "ct1",
                                           "ct2"}));
  EXPECT_TRUE(
      log_.HasLine("error process location pos exception pos has 2 numbers"));
}

TEST_F(LocationPosTest, NamedSubscriptionIsReplacedAndRemoved) {
  std::vector<std::string> got;
  Subscribe(topic_, "record-pos",
            [&](const PosEvent& e) { got.push_back("old " + e.uid); });
  Subscribe(topic_, "record-pos",
            [&](const PosEvent& e) { got.push_back("new " + e.uid); });
  topic_.Publish(Event("t1"));
  topic_.Unsubscribe("record-pos");
  // Removing an unknown name must have no effect.
  topic_.Unsubscribe("never-there");
  topic_.Publish(Event("t2"));
  EXPECT_EQ(got, (std::vector<std::string>{"new t1"}));
}

TEST_F(LocationPosTest, HandlerSeesTheSharedEvent) {
  const PosEvent* seen = nullptr;
  Subscribe(topic_, "x", [&](const PosEvent& e) { seen = &e; });
  Msg msg = Event("t1");
  topic_.Publish(msg);
  // Equal addresses prove that the handler received the published object and not a copy.
  EXPECT_EQ(seen, msg.get());
  EXPECT_EQ(seen->data.at("pos"), Json({1, 2, 3}));
}

}  // namespace
}  // namespace vek::location_pos
