// Invariant of the sharded intake: every tag's packets reach the hand-over in
// the order of the tag's messages, all from one thread, while the messages
// of different tags are handled on as many threads as there are shards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "common/testing/log_capture.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "messages/location_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {
namespace {

using namespace std::chrono_literals;

struct Handed {
  std::thread::id thread;
  Json packet;
};

// The hand-over of the shards, called on their threads.
class Capture {
 public:
  intake::HandOver HandOver() {
    return [this](const Context&, Json packet) {
      std::lock_guard lock(mu_);
      handed_.push_back({std::this_thread::get_id(), std::move(packet)});
      cv_.notify_all();
    };
  }
  // Waits (at most 30 s) until `n` packets have been handed over.
  std::vector<Handed> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return handed_.size() >= n; });
    return handed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handed> handed_;
};

std::string Payload(uint64_t id, uint32_t seq) {
  ::location::TagPosDataMsg msg;
  msg.set_id(id);
  msg.set_seq(seq);
  return msg.SerializeAsString();
}

const Json* StatisticNamed(const Json& packet, const std::string& name) {
  for (const Json& m : packet["messages"]) {
    if (m["name"] == name) return &m;
  }
  return nullptr;
}

DebugUid NoDebugTag() {
  return [](const Context&) -> Result<std::string> { return std::string(); };
}

TEST(PeekTagIdTest, ReadsTheIdWithoutDecoding) {
  ::location::TagPosDataMsg full;
  full.set_id(0x0102030405060708ull);
  full.set_seq(9);
  full.mutable_pos()->set_x(1.5);
  (*full.mutable_anchors())[7].set_rssi_fp(-80);
  full.add_covariances(0.5);
  ::location::TagPosDataMsg other;
  other.set_id(42);
  const struct {
    const char* name;
    std::string payload;
    std::optional<uint64_t> want;
  } cases[] = {
      {"a full message", full.SerializeAsString(), 0x0102030405060708ull},
      {"no id", Payload(0, 3), 0},
      {"empty", "", 0},
      {"the last id wins", full.SerializeAsString() + other.SerializeAsString(),
       42},
      {"a nested message that does not decode", "\x12\x01\x08", 0},
      {"a truncated id", std::string("\x09\x01\x02", 3), std::nullopt},
      {"a length past the end", "\x12\x05\x08", std::nullopt},
      {"an end-group tag", "\x0c", std::nullopt},
      {"a bad varint", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
       std::nullopt},
      {"a zero tag", std::string("\x00\x01", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeekTagId(c.payload), c.want);
  }
}

TEST(ShardedIntakeTest, EachTagsMessagesStayInOrderOnOneShard) {
  FakeClock clock;
  Capture capture;
  constexpr size_t kShards = 3;
  constexpr uint64_t kTags = 30;
  constexpr uint32_t kSeqs = 20;
  // Room for every tag's positions: none is superseded however far the
  // shards fall behind.
  intake::PayloadStage::Limits limits;
  limits.per_key = kSeqs;
  ShardedIntake intakes(clock, capture.HandOver(), kShards, limits,
                        NoDebugTag());
  ASSERT_EQ(intakes.shards(), kShards);
  for (uint32_t seq = 1; seq <= kSeqs; ++seq) {
    for (uint64_t tag = 1; tag <= kTags; ++tag) {
      ASSERT_TRUE(intakes.ProcessMsg(Context(), Payload(tag, seq)));
    }
  }
  const std::vector<Handed> handed = capture.WaitFor(kTags * kSeqs);
  ASSERT_EQ(handed.size(), kTags * kSeqs);

  std::map<std::string, std::vector<int64_t>> cnts;
  std::map<std::string, std::set<std::thread::id>> threads;
  std::set<std::thread::id> all;
  for (const Handed& h : handed) {
    const std::string uid = h.packet["uid"];
    const Json* pos = StatisticNamed(h.packet, "Pos");
    ASSERT_NE(pos, nullptr);
    cnts[uid].push_back((*pos)["data"]["cnt"].get<int64_t>());
    threads[uid].insert(h.thread);
    all.insert(h.thread);
    // In order, so no tag reports a restart or a loss.
    const Json* restart = StatisticNamed(h.packet, "RestartStatistic");
    if (restart) {
      EXPECT_EQ((*restart)["data"]["times"], 0) << uid;
    }
    if (const Json* stat = StatisticNamed(h.packet, "Statistic")) {
      EXPECT_EQ((*stat)["data"]["lostCount"], 0) << uid;
    }
  }
  std::vector<int64_t> in_order;
  for (uint32_t seq = 1; seq <= kSeqs; ++seq) in_order.push_back(seq);
  ASSERT_EQ(cnts.size(), kTags);
  for (const auto& [uid, seen] : cnts) {
    EXPECT_EQ(seen, in_order) << uid;
    EXPECT_EQ(threads[uid].size(), 1u) << uid;
  }
  EXPECT_EQ(all.size(), kShards);
  EXPECT_FALSE(all.contains(std::this_thread::get_id()));
}

TEST(ShardedIntakeTest, ErrorsStopAndForget) {
  vek::testing::ScopedLogCapture log;
  FakeClock clock;
  Capture capture;
  ShardedIntake intakes(clock, capture.HandOver(), 2, {}, NoDebugTag());
  const std::string uid = utility::BuildUid(5);

  // Not wire data: answered at once, nothing queued.
  Status bad = intakes.ProcessMsg(Context(), "\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
  // Wire data that does not decode: logged by the shard of tag 0.
  EXPECT_TRUE(intakes.ProcessMsg(Context(), "\x12\x01\x08"));
  EXPECT_TRUE(intakes.ProcessMsg(Context(), Payload(0, 1)));  // id 0: nothing
  EXPECT_TRUE(intakes.ProcessMsg(Context(), Payload(2, 1)));  // same shard
  std::vector<Handed> handed = capture.WaitFor(1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].packet["uid"], utility::BuildUid(2));
  EXPECT_NE(log.Text().find("process topic vek_tag_pos err "),
            std::string::npos)
      << log.Text();

  // A stopped shard starts again with the next message.
  intakes.Stop();
  EXPECT_TRUE(intakes.ProcessMsg(Context(), Payload(5, 10)));
  handed = capture.WaitFor(2);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(StatisticNamed(handed[1].packet, "RestartStatistic"), nullptr);

  // A forgotten tag starts afresh: its next message is a first one again.
  EXPECT_TRUE(intakes.ProcessMsg(Context(), Payload(5, 11)));
  handed = capture.WaitFor(3);
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(StatisticNamed(handed[2].packet, "RestartStatistic"), nullptr);
  intakes.Forget(uid);
  EXPECT_TRUE(intakes.ProcessMsg(Context(), Payload(5, 11)));
  handed = capture.WaitFor(4);
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_NE(StatisticNamed(handed[3].packet, "RestartStatistic"), nullptr);
  EXPECT_EQ(&intakes.IntakeOf(5), &intakes.IntakeOf(7));
  EXPECT_NE(&intakes.IntakeOf(5), &intakes.IntakeOf(6));
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
