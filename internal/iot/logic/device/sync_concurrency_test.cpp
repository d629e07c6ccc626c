#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/iot/logic/device/sync_testing.h"

namespace vek::iot::device {
namespace {

using testing::SyncTest;

class SyncConcurrencyTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    config_->values[kTagDefaultParamKey] = Json{{"seq", 0}};
  }
};

// Invariant: parameter writers racing the sweep at one instant never lose a
// queued member (the sweep removes by due time, so a member a writer moved
// later survives), a sweep never sends a document no writer stored for that
// tag, each tag is sent at most once per due time, and once the writers stop
// the next sweep sends every tag's last document.
TEST_F(SyncConcurrencyTest, ParameterWritersRaceTheSweep) {
  constexpr int kWriters = 2;
  constexpr int kTagsPerWriter = 4;
  constexpr int kPhases = 12;
  std::vector<std::string> tags;
  for (int i = 0; i < kWriters * kTagsPerWriter; ++i) {
    tags.push_back("t" + std::to_string(i));
    AddDevice(tags.back(), 5, "Tag " + std::to_string(i));
    SetOnline(tags.back());
  }
  for (int phase = 1; phase <= kPhases; ++phase) {
    SCOPED_TRACE(phase);
    Advance(1001);  // the previous phase's writes are due
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kTagsPerWriter; ++i) {
          const std::string& uid = tags[w * kTagsPerWriter + i];
          if (!device_->UpdateParam(ctx_,
                                    {uid, "TagParam", {{"seq", phase}}})) {
            ++failures;
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (!device_->CheckParamSync(ctx_, {})) ++failures;
      }
    });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    auto queue = Queue(kParamSyncKey);
    for (const std::string& uid : tags) {
      EXPECT_EQ(queue[uid + "_TagParam"], Now() + 1000) << uid;
    }
    std::map<std::string, int> sends;
    for (const auto& call : TakeSent()) {
      ASSERT_EQ(call.messages.size(), 1u);
      const int seq = call.messages[0].Data.value("seq", -1);
      EXPECT_TRUE(seq == phase - 1 || seq == phase) << call.uid << " " << seq;
      EXPECT_EQ(++sends[call.uid], 1) << call.uid;
    }
  }
  Advance(1001);
  ASSERT_TRUE(device_->CheckParamSync(ctx_, {}));
  std::map<std::string, int> last;
  for (const auto& call : TakeSent()) {
    last[call.uid] = call.messages[0].Data.value("seq", -1);
  }
  EXPECT_EQ(last.size(), tags.size());
  for (const auto& [uid, seq] : last) EXPECT_EQ(seq, kPhases) << uid;
  EXPECT_TRUE(Queue(kParamSyncKey).empty());
}

// Invariant: every report any producer hands in while the worker drains and
// the shadow sweep runs reaches the database with its own document; none is
// lost between the append and the batch the worker takes.
TEST_F(SyncConcurrencyTest, ReportsFromManyThreadsAllLand) {
  constexpr int kProducers = 4;
  constexpr int kReports = 300;
  for (int p = 0; p < kProducers; ++p) {
    AddDevice("a" + std::to_string(p), 4);
    SetOnline("a" + std::to_string(p));
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread sweeper([&] {
    while (!done.load()) {
      // Reports and desired writes become due as the clock moves; the sweep
      // reads the table the worker writes and sends the dirty rows.
      Advance(250);
      (void)device_->CheckShadowSync(ctx_, {});
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const std::string uid = "a" + std::to_string(p);
      for (int i = 0; i < kReports; ++i) {
        if (!device_->UpdateReported(ctx_, {uid,
                                            {DeviceType::kAnchor, ""},
                                            "N" + std::to_string(i),
                                            {{"p", p}, {"i", i}}})) {
          ++failures;
        }
        if (i % 50 == 0) {
          (void)device_->UpdateDesired(
              ctx_, {uid, "N" + std::to_string(i), {{"p", p}, {"i", -1}}});
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  done = true;
  sweeper.join();
  ASSERT_EQ(failures.load(), 0);
  WaitReports();
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_shadow"),
            kProducers * kReports);
  for (int p = 0; p < kProducers; ++p) {
    for (int i : {0, 149, 299}) {
      EXPECT_EQ(Json::parse(ShadowText("reported", "a" + std::to_string(p),
                                       "N" + std::to_string(i))),
                (Json{{"i", i}, {"p", p}}));
    }
  }
}

}  // namespace
}  // namespace vek::iot::device
