// The two programs as peers of a broker: started before the broker listens,
// answering across a broker restart, stopped by SIGTERM; the bench mode ends
// by itself. Everything runs on loopback against the test's own broker.
//
// Invariant: a program's schedule thread and its client's delivery thread
// never race on the simulation (under ThreadSanitizer a race ends the program
// with status 66, which the exit checks below see).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/temp_dir.h"
#include "companion/sim/installation.h"
#include "companion/sim/simulation.h"
#include "companion/sim/test_listener.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "messages/location_msg.pb.h"
#include "utility/process/child.h"

namespace vek::companion::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Listener;

// Owns the broker, the spawned programs and their data directory for one test. A test decides
// itself when the broker starts listening, and a program still running at the end is killed, so a
// failed assertion leaves no process behind.
class PeerTest : public ::testing::Test {
 protected:
  // Only made here, not started: its address must be usable already, because a program may be
  // spawned with it before the broker listens.
  PeerTest() { broker_ = mqtt::testing::MakeBroker("own"); }
  ~PeerTest() override {
    for (auto& p : children_) {
      if (!p->Exited()) {
        (void)p->Kill(SIGKILL);
        // Waiting after the kill makes sure the process is gone before its data directory is
        // removed with tmp_.
        p->Wait();
      }
    }
  }

  std::shared_ptr<process::Process> Start(const char* program,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data_dir", (dir_ / "data").string(),
                                     "--mq_addr", broker_->address()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = process::Spawn({program, args, process::Output::kInherit});
    EXPECT_TRUE(p) << p.error().ToString();
    // The failure is already recorded; the null return lets the caller stop with its own ASSERT.
    if (!p) return nullptr;
    children_.push_back(*p);
    return *p;
  }
  static void ExpectStopsOnSigterm(process::Process& p) {
    ASSERT_TRUE(p.Kill(SIGTERM));
    auto exit = p.WaitFor(20s);
    ASSERT_TRUE(exit.has_value());
    // signaled would mean that SIGTERM itself ended the process; the program has to catch it and
    // exit with status 0.
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 0);
  }

  const vek::testing::TempDir tmp_{"vek_peer_"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<mqtt::testing::TestBroker> broker_;
  std::vector<std::shared_ptr<process::Process>> children_;
};

data_sync_msg::DeviceCmdRequestMsg Find(uint64_t anchor) {
  data_sync_msg::DeviceCmdRequestMsg req;
  req.set_type(data_sync_msg::COMMAND_ANCHOR_CONTROL_LED);
  req.mutable_anchor()->set_id(anchor);
  req.mutable_anchor()->mutable_control_led()->set_duration(5);
  return req;
}

TEST_F(PeerTest, GatewayAnswersOnceTheBrokerIsUpAndAgainAfterItsRestart) {
  // Built with default options in the test as well, on the premise that the gateway, started
  // without installation options, arrives at the same anchor ids.
  const Installation inst = Installation::Build({});
  const uint64_t anchor = inst.anchors()[1].id;
  auto gw = Start(VEK_GATEWAY_PROGRAM);  // before the broker listens
  ASSERT_TRUE(gw);
  ASSERT_TRUE(broker_->Start());
  Listener peer(broker_->address(),
                {kTopicHeartbeat, kTopicCmdResp, kTopicStatus});
  ASSERT_TRUE(peer.WaitConnections(1));
  ASSERT_TRUE(peer.WaitFor<data_sync_msg::ServiceHeartbeatMsg>(
      kTopicHeartbeat, [](const auto& m) {
        return m.role() == data_sync_msg::SERVICE_GATEWAY;
      }));

  auto answered = [&](uint64_t id) {
    // id is captured by value because the returned predicate outlives this call's parameter.
    return [id](const data_sync_msg::DeviceCmdRespMsg& m) {
      return m.type() == data_sync_msg::COMMAND_ANCHOR_CONTROL_LED &&
             m.anchor().id() == id;
    };
  };
  // Published until answered: the gateway subscribes right after connecting.
  auto ask_until_answered = [&](std::chrono::seconds within) {
    return peer.AskUntil<data_sync_msg::DeviceCmdRespMsg>(
        kTopicCmdRequest, Find(anchor), kTopicCmdResp, answered(anchor),
        within);
  };
  ASSERT_TRUE(ask_until_answered(15s));
  ASSERT_TRUE(
      peer.Publish(kTopicStatusRequest, data_sync_msg::RequestStatusMsg()));
  EXPECT_TRUE(peer.WaitFor<data_sync_msg::StatusMsg>(
      kTopicStatus, [](const data_sync_msg::StatusMsg& m) {
        return m.type() == data_sync_msg::StatusMsg::ALL &&
               m.anchors_size() == 4 && m.tags_size() == 3;
      }));

  broker_->Stop();
  ASSERT_TRUE(broker_->Start());
  // The count includes the connection made before the restart, so 2 means the listener is back.
  ASSERT_TRUE(peer.WaitConnections(2));
  (void)peer.Take(kTopicCmdResp);
  // Earlier answers were taken out just above, so one from before the restart cannot satisfy this.
  EXPECT_TRUE(ask_until_answered(30s)) << "no answer after the restart";
  ExpectStopsOnSigterm(*gw);
}

TEST_F(PeerTest, LocationEnginePublishesEveryTagAndItsHeartbeat) {
  ASSERT_TRUE(broker_->Start());
  Listener peer(broker_->address(), {kTopicHeartbeat, kTopicTagPos});
  ASSERT_TRUE(peer.WaitConnections(1));
  auto engine = Start(VEK_LOCATION_PROGRAM, {"--rate", "5"});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(peer.WaitFor<data_sync_msg::ServiceHeartbeatMsg>(
      kTopicHeartbeat, [](const auto& m) {
        return m.role() == data_sync_msg::SERVICE_LOCATION;
      }));
  const Installation inst = Installation::Build({});
  for (const Tag& t : inst.tags()) {
    EXPECT_TRUE(peer.WaitFor<location::TagPosDataMsg>(
        kTopicTagPos,
        [&](const location::TagPosDataMsg& m) {
          // A seq of 2 or more shows that the tag keeps reporting rather than having sent just one
          // position.
          return m.id() == t.id && m.seq() >= 2 && m.map_id() == kMapId;
        }))
        << t.id;
  }
  ExpectStopsOnSigterm(*engine);
}

TEST_F(PeerTest, BenchModeStampsSendTimesAndEndsByItself) {
  ASSERT_TRUE(broker_->Start());
  Listener peer(broker_->address(), {kTopicTagPos});
  ASSERT_TRUE(peer.WaitConnections(1));
  const double started = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // In bench mode the rate is the total over all tags: 500 a second is one position every 2 ms,
  // taking the five tags in turn, so 100 a second for each.
  auto bench = Start(VEK_LOCATION_PROGRAM,
                     {"--bench", "1", "--rate", "500", "--tags", "5"});
  ASSERT_TRUE(bench);
  // Leaves room for the program's wait of up to 10 s for the broker on top of the 1 s run.
  auto exit = bench->WaitFor(30s);
  ASSERT_TRUE(exit.has_value()) << "bench mode did not end";
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);
  // The process may exit before the listener has received its messages, so wait for one before
  // looking at them.
  ASSERT_TRUE(peer.WaitFor<location::TagPosDataMsg>(
      kTopicTagPos, [](const auto&) { return true; }));
  const double ended = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
  double last = 0;
  std::set<uint64_t> tags;
  for (const auto& payload : peer.Take(kTopicTagPos)) {
    auto m = Decode<location::TagPosDataMsg>(payload);
    ASSERT_TRUE(m);
    // RunBench overwrites x with its steady clock in nanoseconds, relied on here to be comparable
    // between processes on one machine, so each stamp must lie between the two times taken around
    // the run.
    EXPECT_GT(m->pos().x(), started);
    EXPECT_LT(m->pos().x(), ended);
    EXPECT_GE(m->pos().x(), last) << "send times in publication order";
    last = m->pos().x();
    tags.insert(m->id());
  }
  EXPECT_EQ(tags.size(), 5u);
}

}  // namespace
}  // namespace vek::companion::sim
