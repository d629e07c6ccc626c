/*
 * Checks which callbacks run, in what order and with what arguments, after registrations,
 * replacements, removals, null callbacks and exceptions. Small factories build callbacks that
 * append a line to a shared list of strings, and the tests compare that list with the expected
 * one. A table covers the plain fan-outs, and separate tests cover what removal returns, null
 * handling, logging of exceptions and changes made from inside a running callback. Each test
 * builds its own registries, so nothing leaks through Default().
 */
#include "internal/iot/protocol/handler/callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/testing/log_capture.h"

namespace vek::iot::handler {
namespace {

using Calls = std::vector<std::string>;

// The returned callback keeps a reference to calls, so the list must outlive every call of it; the
// tag is copied in.
CallBack EventTo(Calls& calls, std::string tag) {
  return [&calls, tag](const Context&, const Json& event) {
    calls.push_back(tag + " " + event.dump());
  };
}
AckCallBack AckTo(Calls& calls, std::string tag) {
  return [&calls, tag](const Context&, const std::string& uid,
                       const std::string& ack) {
    calls.push_back(tag + " " + uid + " " + ack);
  };
}
// A per-request callback is given neither uid nor acknowledgement name, so the tag is all it can
// record.
ReqIdCallBack ReqTo(Calls& calls, std::string tag) {
  return [&calls, tag](const Context&) { calls.push_back(tag); };
}

TEST(CallbacksTest, FanOutFollowsTheRegistrations) {
  const Context ctx;
  using Step = std::function<void(Callbacks&, Calls&)>;
  const Step event = [&](Callbacks& c, Calls&) {
    c.ProcessEvent(ctx, "a1b2c3d4e5f6", "Pos", Json{{"x", 1}});
  };
  const Step find_ack = [&](Callbacks& c, Calls&) {
    c.ProcessAck(ctx, "a1b2c3d4e5f6", "FindAck");
  };
  // Shared setup of the acknowledgement cases: one waiting request for a single uid and name, and
  // two callbacks that see every acknowledgement.
  const Step waiting_find = [&](Callbacks& c, Calls& calls) {
    c.RegisterAckReqIdCallback(ctx, "a1b2c3d4e5f6", "FindAck",
                               ReqTo(calls, "request"));
    c.RegisterAckCallback(ctx, "ack", AckTo(calls, "ack"));
    c.RegisterAckCallback(ctx, "task", AckTo(calls, "task"));
  };
  // dump() writes the keys in sorted order, so data comes first although ProcessEvent takes the
  // uid first.
  const std::string doc =
      R"({"data":{"x":1},"name":"Pos","uid":"a1b2c3d4e5f6"})";
  const struct {
    const char* what;
    Step setup;
    Step action;
    Calls want;
  } cases[] = {
      {"an event without callbacks is dropped",
       [](Callbacks&, Calls&) {},
       event,
       {}},
      {"registering a key twice keeps the second",
       [&](Callbacks& c, Calls& calls) {
         c.RegisterCallback(ctx, "event", EventTo(calls, "first"));
         c.RegisterCallback(ctx, "event", EventTo(calls, "second"));
       },
       event,
       {"second " + doc}},
      {"a null callback keeps the earlier one",
       [&](Callbacks& c, Calls& calls) {
         c.RegisterCallback(ctx, "event", EventTo(calls, "first"));
         c.RegisterCallback(ctx, "event", nullptr);
       },
       event,
       {"first " + doc}},
      {"every event callback gets the same document",
       [&](Callbacks& c, Calls& calls) {
         c.RegisterCallback(ctx, "event", EventTo(calls, "event"));
         c.RegisterCallback(ctx, "anchor_diag", EventTo(calls, "diag"));
       },
       event,
       {"event " + doc, "diag " + doc}},
      {"the waiting request first, then every ack callback",
       waiting_find,
       find_ack,
       {"request", "ack a1b2c3d4e5f6 FindAck", "task a1b2c3d4e5f6 FindAck"}},
      {"another uid reaches only the ack callbacks",
       waiting_find,
       [&](Callbacks& c, Calls&) {
         // The key 0a0b0c0d0e0fFindAck is not stored, so the request lookup misses; the ack
         // callbacks are not filtered by uid.
         c.ProcessAck(ctx, "0a0b0c0d0e0f", "FindAck");
       },
       {"ack 0a0b0c0d0e0f FindAck", "task 0a0b0c0d0e0f FindAck"}},
      {"another ack name reaches only the ack callbacks",
       waiting_find,
       [&](Callbacks& c, Calls&) {
         c.ProcessAck(ctx, "a1b2c3d4e5f6", "RestartAck");
       },
       {"ack a1b2c3d4e5f6 RestartAck", "task a1b2c3d4e5f6 RestartAck"}},
      {"the waiting request stays until its owner removes it",
       waiting_find,
       [&](Callbacks& c, Calls& calls) {
         // Two rounds with the request stored give three calls each and the round after the
         // removal gives two, so eight entries are expected.
         find_ack(c, calls);
         find_ack(c, calls);
         c.RemoveAckReqIdCallback("a1b2c3d4e5f6", "FindAck");
         find_ack(c, calls);
       },
       {"request", "ack a1b2c3d4e5f6 FindAck", "task a1b2c3d4e5f6 FindAck",
        "request", "ack a1b2c3d4e5f6 FindAck", "task a1b2c3d4e5f6 FindAck",
        "ack a1b2c3d4e5f6 FindAck", "task a1b2c3d4e5f6 FindAck"}},
      {"a removed event callback is not called",
       [&](Callbacks& c, Calls& calls) {
         c.RegisterCallback(ctx, "encrypt", EventTo(calls, "encrypt"));
         c.RegisterCallback(ctx, "event", EventTo(calls, "event"));
         // A failing ASSERT_TRUE returns from this lambda only; the action and the comparison of
         // the case still run.
         ASSERT_TRUE(c.RemoveCallback("encrypt").second);
       },
       event,
       {"event " + doc}},
      {"a deleted device reaches every deleted-device callback and no other",
       [&](Callbacks& c, Calls& calls) {
         c.RegisterCallback(ctx, "event", EventTo(calls, "event"));
         c.RegisterAckCallback(ctx, "ack", AckTo(calls, "ack"));
         // The second intake replaces the first, so three registrations leave two callbacks. The
         // captured key points to a string literal and stays valid after the loop.
         for (const char* key : {"intake", "intake", "other"}) {
           c.RegisterDeletedCallback(
               ctx, key, [&calls, key](const Context&, const std::string& uid) {
                 calls.push_back(std::string(key) + " " + uid);
               });
         }
       },
       [&](Callbacks& c, Calls&) {
         c.ProcessDeviceDeleted(ctx, "a1b2c3d4e5f6");
       },
       {"intake a1b2c3d4e5f6", "other a1b2c3d4e5f6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh registries and a fresh list for each case keep registrations from carrying over to the
    // next.
    Callbacks callbacks;
    Calls calls;
    c.setup(callbacks, calls);
    c.action(callbacks, calls);
    // Calls is a vector, so order counts too: within one fan-out the expected lists follow the
    // order in which the keys were first registered.
    EXPECT_EQ(calls, c.want);
  }
}

TEST(CallbacksTest, RemoveCallbackGivesBackTheStoredOneOrNothing) {
  Callbacks c;
  Calls calls;
  auto [none, found] = c.RemoveCallback("autoDeploy");
  EXPECT_FALSE(found);
  EXPECT_FALSE(none);
  c.RegisterCallback(Context(), "autoDeploy", EventTo(calls, "deploy"));
  auto [cb, stored] = c.RemoveCallback("autoDeploy");
  ASSERT_TRUE(stored);
  // The callback works on its own after removal: called directly, it gets just this document,
  // without the data and name members ProcessEvent would add.
  cb(Context(), Json{{"uid", "u"}});
  EXPECT_EQ(calls, Calls{R"(deploy {"uid":"u"})"});
  EXPECT_FALSE(c.RemoveCallback("autoDeploy").second);
}

// The null check comes before the store, so the rejected registrations leave nothing behind for
// the two fan-outs at the end.
TEST(CallbacksTest, NullAckCallbacksAreProgrammingErrors) {
  Callbacks c;
  EXPECT_THROW(c.RegisterAckCallback(Context(), "ack", nullptr), PanicError);
  EXPECT_THROW(
      c.RegisterAckReqIdCallback(Context(), "a1b2c3d4e5f6", "FindAck", {}),
      PanicError);
  EXPECT_THROW(c.RegisterDeletedCallback(Context(), "intake", nullptr),
               PanicError);
  c.ProcessAck(Context(), "a1b2c3d4e5f6", "FindAck");  // nothing stored
  c.ProcessDeviceDeleted(Context(), "a1b2c3d4e5f6");
}

TEST(CallbacksTest, AThrowingCallbackIsLoggedAndTheOthersStillRun) {
  testing::ScopedLogCapture log;
  const Context ctx;
  Callbacks c;
  Calls calls;
  // The event below carries an empty object as data, so looking up a member in it throws.
  c.RegisterCallback(ctx, "anchor_diag", [](const Context&, const Json& e) {
    (void)e.at("data").at("missing");  // throws
  });
  c.RegisterCallback(ctx, "event", EventTo(calls, "event"));
  c.RegisterAckReqIdCallback(ctx, "u", "FindAck", [](const Context&) {
    throw std::runtime_error("waiter gone");
  });
  c.RegisterAckCallback(ctx, "ack", AckTo(calls, "ack"));
  c.ProcessEvent(ctx, "u", "Pos", Json::object());
  c.ProcessAck(ctx, "u", "FindAck");

  EXPECT_EQ(calls, (Calls{R"(event {"data":{},"name":"Pos","uid":"u"})",
                          "ack u FindAck"}));
  // Only the start of the line is matched, because the rest is the message text of the JSON
  // library.
  EXPECT_NE(log.Text().find("error callback anchor_diag exception: "),
            std::string::npos)
      << log.Text();
  // The request is logged under its joined key, "u" plus "FindAck"; the message is the test's own,
  // so the whole line can be compared.
  EXPECT_TRUE(log.HasLine("error callback uFindAck exception: waiter gone"))
      << log.Text();
}

// Callbacks here change the registries that are calling them, which would deadlock if a
// non-recursive lock were held during the call.
TEST(CallbacksTest, CallbacksMayRegisterAndRemoveDuringAFanOut) {
  const Context ctx;
  Callbacks c;
  Calls calls;
  c.RegisterCallback(ctx, "encrypt", [&](const Context& x, const Json&) {
    calls.push_back("encrypt");
    // This removes the callback that is running, and the next line still uses its captures, so the
    // fan-out has to keep it alive until it returns.
    c.RemoveCallback("encrypt");
    c.RegisterCallback(x, "event", EventTo(calls, "event"));
  });
  c.RegisterAckCallback(
      ctx, "task",
      [&](const Context& x, const std::string& uid, const std::string& ack) {
        calls.push_back("task " + ack);
        c.RegisterAckCallback(x, "task", AckTo(calls, "task2"));
        c.RegisterAckReqIdCallback(x, uid, "ReadDeviceInfoAck",
                                   ReqTo(calls, "request"));
        // The waiting request has already run by now, since ProcessAck calls it before the ack
        // callbacks; the removal shows in the next acknowledgement.
        c.RemoveAckReqIdCallback(uid, ack);
      });
  c.RegisterAckReqIdCallback(ctx, "u", "FindAck", ReqTo(calls, "find"));
  c.ProcessEvent(ctx, "u", "Call", Json::object());
  c.ProcessEvent(ctx, "u", "Call", Json::object());
  c.ProcessAck(ctx, "u", "FindAck");
  c.ProcessAck(ctx, "u", "FindAck");
  c.ProcessAck(ctx, "u", "ReadDeviceInfoAck");
  // The first event runs only encrypt, the second only the event callback it registered. The first
  // FindAck gives find and task, the second only task2, as the request is gone and task was
  // replaced. ReadDeviceInfoAck then reaches the request stored from inside task, followed by
  // task2.
  EXPECT_EQ(calls,
            (Calls{"encrypt", R"(event {"data":{},"name":"Call","uid":"u"})",
                   "find", "task FindAck", "task2 u FindAck", "request",
                   "task2 u ReadDeviceInfoAck"}));
}

}  // namespace
}  // namespace vek::iot::handler
