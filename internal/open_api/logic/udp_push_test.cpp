// The UDP transport against datagram sockets the test binds on loopback,
// with the settings in memory and a fake clock for the re-parse limit.
#include "internal/open_api/logic/udp_push.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/udp_receiver.h"
#include "internal/open_api/logic/testing_settings.h"

namespace vek::open_api {
namespace {

using Receiver = vek::testing::UdpReceiver;

// The members are declared in dependency order: pool_ takes clock_, and udp_ takes the settings
// reader, clock_ and pool_. So udp_ is built last and destroyed first, while everything it was
// given still exists.
class UdpPushTest : public ::testing::Test {
 protected:
  void Target(const std::string& address, const std::string& local = "") {
    settings_.Set(
        kUdpSettingKey,
        {{"address", address}, {"localAddress", local}, {"testTag", ""}});
  }
  Status Push(const std::string& msg, bool debug = false) {
    return udp_.Push(ctx_, "u1", msg, debug);
  }

  vek::testing::ScopedLogCapture log_;
  FakeClock clock_;
  testing::FakeSettings settings_;
  net::CommonConnectManager pool_{clock_};
  Context ctx_;
  UdpPush udp_{settings_.Reader(), clock_, pool_, testing::AlwaysLog()};
};

TEST_F(UdpPushTest, EmptyAddressSendsAndLogsNothing) {
  EXPECT_TRUE(Push("x"));  // setting missing
  Target("");
  EXPECT_TRUE(Push("x"));
  EXPECT_EQ(pool_.Size(), 0u);
  EXPECT_EQ(log_.Text(), "");
  // A failed read is an error, unlike a missing setting or an empty address, which both count as
  // success.
  settings_.FailReads(true);
  auto st = Push("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
}

TEST_F(UdpPushTest, SendsToTheTargetAndFollowsItsChanges) {
  Receiver a, b;
  for (const std::string local : {"", "127.0.0.1", ":0"}) {
    SCOPED_TRACE(local);
    Target(a.addr(), local);
    ASSERT_TRUE(Push("to a " + local));
    EXPECT_EQ(a.Next(), "to a " + local);
  }
  EXPECT_EQ(pool_.Size(), 1u);  // each replaced one left the pool
  EXPECT_TRUE(log_.HasLine("warning openapi udp target " + a.addr() +
                           " local 127.0.0.1"));
  Target(b.addr());
  ASSERT_TRUE(Push("to b"));
  EXPECT_EQ(b.Next(), "to b");
  EXPECT_EQ(pool_.Size(), 1u);
}

TEST_F(UdpPushTest, UnparsableAddressKeepsThePreviousTarget) {
  Receiver a;
  Target(a.addr());
  ASSERT_TRUE(Push("1"));
  EXPECT_EQ(a.Next(), "1");
  // The empty address comes last on purpose: once a target exists it is logged as a parse error
  // and the old target stays in use, while EmptyAddressSendsAndLogsNothing has no earlier target
  // and expects silence.
  for (const std::string bad :
       {"127.0.0.1:notaport", "127.0.0.1:70000", "[::1", ""}) {
    SCOPED_TRACE(bad);
    Target(bad);
    ASSERT_TRUE(Push("kept"));
    EXPECT_EQ(a.Next(), "kept");
    EXPECT_NE(log_.Text().find("warning Udp address " + bad +
                               " local :0 parse error, err = "),
              std::string::npos);
    // Steps past the one-second limit so that the next address is parsed, and its warning logged,
    // on its first push.
    clock_.Advance(std::chrono::seconds(2));
  }
  // Parsed again at most once a second: a second push within it is silent.
  Target("127.0.0.1:notaport", "127.0.0.1");
  const auto lines = [&] {
    const std::string t = log_.Text();
    size_t n = 0;
    for (size_t at = 0; (at = t.find("parse error", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  ASSERT_TRUE(Push("a"));
  // The log already holds the loop's warnings, so only the difference from this count matters.
  const size_t before = lines();
  ASSERT_TRUE(Push("b"));
  EXPECT_EQ(lines(), before);
  // Exactly 1000 ms is already enough for a new parse; the limit does not need to be exceeded.
  clock_.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(Push("c"));
  EXPECT_EQ(lines(), before + 1);
  EXPECT_TRUE(log_.HasLine(
      "warning Udp address 127.0.0.1:notaport local 127.0.0.1:0 parse error, "
      "err = invalid port"));
}

TEST_F(UdpPushTest, RefusedTargetFailsALaterSendAndDebugLogsTheTiming) {
  std::string gone;
  {
    Receiver r;
    gone = r.addr();
  }
  Target(gone);
  Status failed;
  // UDP reports a refused port only on a later send, after the ICMP reply has arrived, so the
  // first push may succeed. The loop stops at the first failure and gives up after 1000 tries.
  for (int i = 0; i < 1000 && failed; ++i) failed = Push("x");
  ASSERT_FALSE(failed);
  EXPECT_NE(log_.Text().find("warning Udp address " + gone + " push, err = "),
            std::string::npos);
  // The message time lies 25 ms before the fake clock, so the debug line must show now, now - 25
  // and the difference 25.
  const std::string msg = R"({"uid":"u1","name":"Pos","data":{"time":)" +
                          std::to_string(clock_.NowMs() - 25) + "}}";
  (void)Push(msg, /*debug=*/true);  // dials again
  EXPECT_TRUE(log_.HasLine("info udp pus u1 now " +
                           std::to_string(clock_.NowMs()) + ", " +
                           std::to_string(clock_.NowMs() - 25) + ", 25"))
      << log_.Text();
}

}  // namespace
}  // namespace vek::open_api
