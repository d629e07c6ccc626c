/*
 * Exercises a registry of named callbacks whose callbacks write string tags into a vector, so that
 * a test can compare the vector with the calls and the order it expects. Append builds such
 * callbacks, and Keys reads the key order from a snapshot. The tests cover replacing and removing,
 * callbacks that throw, callbacks that change the registry while it is being walked, and a
 * callback whose destruction calls back into the registry.
 */
#include "common/utils/callbacks/callback_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace vek {
namespace {

using Fn = std::function<void(std::vector<std::string>&)>;

Fn Append(std::string tag) {
  return [tag](std::vector<std::string>& out) { out.push_back(tag); };
}

std::vector<std::string> Keys(const CallbackRegistry<Fn>& r) {
  std::vector<std::string> keys;
  for (const auto& [k, f] : *r.Snapshot()) keys.push_back(k);
  return keys;
}

TEST(CallbackRegistryTest, RegisterReplacesInPlaceAndRemoveReturnsTheOld) {
  CallbackRegistry<Fn> r;
  r.Register("a", Append("a1"));
  r.Register("b", Append("b1"));
  // The second "a" takes the place of the first, ahead of "b", so the walk below yields "a2" and
  // then "b1".
  r.Register("a", Append("a2"));
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> calls;
  r.CallEach(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b1"}));

  auto [removed, found] = r.Remove("a");
  ASSERT_TRUE(found);
  calls.clear();
  removed(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2"}));
  auto [none, missing] = r.Remove("a");
  EXPECT_FALSE(missing);
  // For a missing key the returned callback is an empty std::function, which tests as false.
  EXPECT_FALSE(none);
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"b"}));
}

TEST(CallbackRegistryTest, AThrowingCallbackIsLoggedAndTheNextStillRuns) {
  testing::ScopedLogCapture log;

  CallbackRegistry<Fn> r;
  r.Register("first", Append("first"));
  r.Register("diag", [](std::vector<std::string>&) {
    throw std::runtime_error("boom");
  });
  // An int is not a std::exception and carries no message, hence "unknown" in the expected log
  // line.
  r.Register("odd", [](std::vector<std::string>&) { throw 7; });
  r.Register("last", Append("last"));
  std::vector<std::string> calls;
  r.CallEach(calls);

  EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(log.HasLine("error callback diag exception: boom")) << log.Text();
  EXPECT_TRUE(log.HasLine("error callback odd exception: unknown"))
      << log.Text();
}

TEST(CallbackRegistryTest, CallbacksMayChangeTheRegistryDuringAWalk) {
  CallbackRegistry<Fn> r;
  std::vector<std::string> calls;
  r.Register("self", [&r](std::vector<std::string>& out) {
    out.push_back("self");
    r.Remove("self");
    r.Register("added", Append("added"));
    r.Register("other", Append("other2"));
  });
  r.Register("other", Append("other1"));
  // The walk goes on over the snapshot it started with.
  r.CallEach(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "other1"}));
  calls.clear();
  // The first walk removed "self", replaced "other" where it stood and put "added" at the end, so
  // a fresh walk gives "other2", then "added".
  r.CallEach(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"other2", "added"}));
}

TEST(CallbackRegistryTest, ADestructorOfAReplacedCallbackMayUseTheRegistry) {
  CallbackRegistry<Fn> r;
  struct OnDestroy {
    explicit OnDestroy(CallbackRegistry<Fn>* registry) : r(registry) {}
    ~OnDestroy() { r->Register("from_destructor", Append("d")); }
    CallbackRegistry<Fn>* r;
  };
  auto guard = std::make_shared<OnDestroy>(&r);
  r.Register("x", [guard](std::vector<std::string>&) {});
  // The copy captured by the registered lambda is now the last owner, so ~OnDestroy runs when the
  // registry lets go of that lambda.
  guard.reset();
  r.Register("x", Append("x2"));  // drops the last owner: no deadlock
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"x", "from_destructor"}));
}

}  // namespace
}  // namespace vek
