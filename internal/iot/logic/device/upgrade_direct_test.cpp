// The transfer to one device, run on the test's thread with a sleeper that
// moves the fake clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

constexpr DeviceType kKind = DeviceType::kAnchor;
constexpr char kSeries[] = "S1";

// Calls the handler directly, without a background task. The scripted device reports into up_ from
// inside the send, so its answer is already stored when the handler next looks at the flag, and
// the fake clock makes times exact.
class DirectTransferTest : public testing::UpgradeFixture {
 protected:
  // One attempt to send a frame, so a frame that is retried appears several times.
  struct Frame {
    int64_t cnt = 0;
    int64_t at_ms = 0;
    bool with_read = false;
    int64_t progress = 0;  // recorded when it was sent
  };

  // Answers like a device: CanWrite from the `can_write_on`-th prepare on,
  // CheckOk on the first read request after the frames.
  void Device(int can_write_on) {
    // A can_write_on of 0 means the device never becomes ready; prepares are still counted.
    SetScript([this, can_write_on](const testing::SentMessages& s) -> Status {
      const std::string& first = s.messages.front().Name;
      if (first == "PrepareUpgrade" && ++prepares_ >= can_write_on &&
          can_write_on > 0) {
        Report(up_, s.uid, kKind, kSeries, 0, kFlagCanWrite);
      }
      if (first == "DoingUpgrade") {
        const sender::Message& m = s.messages.front();
        // The handler stores its progress before it sends, so the value read here is the one of
        // the same pass.
        frames_.push_back({m.Data["frameCnt"].get<int64_t>(), clock_.NowMs(),
                           s.messages.size() == 2,
                           Progress(kKind, kSeries, s.uid)});
        // The hook's status becomes the result of the send, which lets a test make a frame fail.
        if (on_frame_) return on_frame_(frames_.back());
      }
      // A single read request is the one from the final check; those sent along with a prepare or
      // a frame are not the first message and get no answer here.
      if (first == "ReadWriteProgress" && s.messages.size() == 1 &&
          check_ok_on_read_) {
        Report(up_, s.uid, kKind, kSeries, 100, kFlagCheckOk);
      }
      return OkStatus();
    });
  }

  // The image is an exact multiple of 64 bytes, so it slices into `frames` full frames, and 0
  // gives an image without any.
  Status Run(int64_t frames, int64_t rounds, int64_t interval_ms = 20) {
    auto fw =
        NewSliceFirmware(64, kSeries, "v2", "sum",
                         std::string(static_cast<size_t>(frames) * 64, 'x'));
    return up_.DirectDeviceUpgradeHandler(ctx_, stop_, kKind, "a1", fw, rounds,
                                          interval_ms);
  }
  int Count(const std::string& name) {
    auto names = Names("a1");
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }

  FirmwareUpgrades up_{Env(testing::AdvancingSleeper(clock_))};
  StopFlag stop_;
  int prepares_ = 0;
  bool check_ok_on_read_ = true;
  std::vector<Frame> frames_;
  std::function<Status(const Frame&)> on_frame_;
};

TEST_F(DirectTransferTest, NoCanWriteAfterFivePrepares) {
  Device(0);
  const int64_t start = clock_.NowMs();
  auto st = Run(4, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(st.error().message, kPrepareTimeout);
  EXPECT_EQ(Count("PrepareUpgrade"), 5);
  EXPECT_EQ(Count("DoingUpgrade"), 0);
  EXPECT_EQ(Count("Restart"), 0);
  // Five prepares, each followed by its full 5 s wait.
  EXPECT_EQ(clock_.NowMs() - start, 25'000);
  // The prepare document.
  const Json prep = Sent().front().messages.front().Data;
  EXPECT_EQ(prep, (Json{{"series", "S1"},
                        {"version", "v2"},
                        {"frameCount", 4},
                        {"frameSize", 64},
                        {"totalSize", 256},
                        {"checksum", "sum"}}));
}

TEST_F(DirectTransferTest, RoundsOfFramesThenCheckAndRestart) {
  for (int64_t rounds : {3, 4}) {
    SCOPED_TRACE(rounds);
    sent_.clear();
    frames_.clear();
    // Without this reset the second run's first prepare would already count as the third and be
    // answered, and the expected two prepares would become one.
    prepares_ = 0;
    Device(2);
    ASSERT_TRUE(Run(100, rounds));
    EXPECT_EQ(Count("PrepareUpgrade"), 2);
    ASSERT_EQ(frames_.size(), static_cast<size_t>(100 * rounds));
    for (size_t i = 0; i < frames_.size(); ++i) {
      ASSERT_EQ(frames_[i].cnt, static_cast<int64_t>(i % 100)) << i;
    }
    // Progress rises from 10 and is still below 100 at the last frame.
    EXPECT_EQ(frames_.front().progress, 10);
    for (size_t i = 1; i < frames_.size(); ++i) {
      ASSERT_LE(frames_[i - 1].progress, frames_[i].progress);
    }
    // For 3 rounds the value stored at the last frame comes from the pass before it: 298 * 90 / 3
    // / 100 = 89, plus 10 is 99. For 4 rounds 398 * 90 / 4 / 100 gives 89 as well.
    EXPECT_LT(frames_.back().progress, 100);
    EXPECT_GE(frames_.back().progress, 99);
    EXPECT_EQ(Progress(kKind, kSeries, "a1"), 100);
    // Read requests ride on frames at most every 5 s.
    int64_t last_read = -1'000'000;
    int reads = 0;
    for (const Frame& f : frames_) {
      if (!f.with_read) continue;
      EXPECT_GT(f.at_ms - last_read, 5'000);
      last_read = f.at_ms;
      ++reads;
    }
    EXPECT_GE(reads, 1);
    // The check, then one restart.
    const auto sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    // The device confirms the first read request of the check, so exactly one stands between the
    // last frame and the restart.
    EXPECT_EQ(sent[sent.size() - 2].messages.front().Name, "ReadWriteProgress");
    const sender::Message& restart = sent.back().messages.front();
    EXPECT_EQ(restart.Name, "Restart");
    EXPECT_EQ(restart.Data, (Json{{"delay", 3}, {"checkChanged", true}}));
    EXPECT_EQ(Count("Restart"), 1);
  }
}

TEST_F(DirectTransferTest, CheckOkMidTransferEndsFramesAndSkipsTheCheck) {
  Device(1);
  int64_t reported_at = 0;
  on_frame_ = [&](const Frame& f) {
    if (f.cnt == 50 && reported_at == 0) {
      reported_at = clock_.NowMs();
      Report(up_, "a1", kKind, kSeries, 100, kFlagCheckOk);
    }
    return OkStatus();
  };
  ASSERT_TRUE(Run(100, 3, 50));  // 15 s of frames
  ASSERT_FALSE(frames_.empty());
  // The report comes 2.5 s into the frames and is seen about 6 s in, near frame 120 at 50 ms each,
  // well before the 300 of a full run.
  EXPECT_LT(frames_.size(), 200u);
  // Seen at the next poll, which comes at most a little over 5 s later.
  EXPECT_LE(frames_.back().at_ms - reported_at, 6'100);
  EXPECT_EQ(Progress(kKind, kSeries, "a1"), 100);
  const auto sent = Sent();
  EXPECT_EQ(sent.back().messages.front().Name, "Restart");
  // A frame directly before the restart shows that no separate check request was sent.
  EXPECT_EQ(sent[sent.size() - 2].messages.front().Name, "DoingUpgrade");
}

TEST_F(DirectTransferTest, FrameThatCannotBeSentEndsTheTransfer) {
  Device(1);
  int64_t first_try = 0;
  on_frame_ = [&](const Frame& f) -> Status {
    if (f.cnt != 10) return OkStatus();
    if (first_try == 0) first_try = clock_.NowMs();
    return Error(Code::kOperationFailed, "link down");
  };
  const auto st = Run(100, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "link down");
  const auto tries = std::count_if(frames_.begin(), frames_.end(),
                                   [](const Frame& f) { return f.cnt == 10; });
  EXPECT_EQ(tries, 3);
  // Three tries have two waits of 1 s between them; the third failure ends the transfer without
  // another wait.
  EXPECT_EQ(frames_.back().at_ms - first_try, 2'000);  // 1 s apart
  // Frames 0 to 9 once each, then three tries of frame 10.
  EXPECT_EQ(frames_.size(), 13u);
  EXPECT_EQ(Count("Restart"), 0);
}

TEST_F(DirectTransferTest, StopFlagEndsAfterTheCurrentFrame) {
  Device(1);
  on_frame_ = [&](const Frame& f) {
    // Raised in the middle of a send: the frame still completes and its 20 ms pause still runs,
    // because the flag is looked at only at the top of the loop. The check is then skipped, so no
    // time is added after the pause.
    if (f.cnt == 20) stop_.Raise();
    return OkStatus();
  };
  const int64_t before = clock_.NowMs();
  const auto st = Run(100, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(frames_.size(), 21u);
  EXPECT_EQ(frames_.back().cnt, 20);
  EXPECT_EQ(Count("Restart"), 0);
  // Prepare (5 s) and 21 frames with their intervals.
  EXPECT_EQ(clock_.NowMs() - before, 5'000 + 21 * 20);
}

TEST_F(DirectTransferTest, TestModeNeverSendsTheLastFrame) {
  test_mode_ = true;
  Device(1);
  ASSERT_TRUE(Run(100, 3));
  // 99 frames in each of 3 rounds. Progress still reaches 100 and the restart follows, since the
  // skipped frame counts as passed.
  EXPECT_EQ(frames_.size(), 297u);
  for (const Frame& f : frames_) ASSERT_NE(f.cnt, 99);
  EXPECT_EQ(Progress(kKind, kSeries, "a1"), 100);
  EXPECT_EQ(Count("Restart"), 1);
}

TEST_F(DirectTransferTest, NoCheckOkAfterTheFramesMeansNoRestart) {
  // The device accepts the frames but leaves the read requests of the check unanswered, so all
  // five tries run out.
  check_ok_on_read_ = false;
  Device(1);
  const auto st = Run(2, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_EQ(Count("Restart"), 0);
}

TEST_F(DirectTransferTest, ImageWithoutFramesEndsAfterPrepare) {
  Device(1);
  const auto st = Run(0, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  // The device is ready after the first prepare, so the error comes from the empty image and not
  // from the prepare timeout.
  EXPECT_EQ(Count("PrepareUpgrade"), 1);
  EXPECT_EQ(Count("DoingUpgrade"), 0);
  EXPECT_EQ(Count("Restart"), 0);
}

TEST_F(DirectTransferTest, RoundsBelowOneAreThree) {
  Device(1);
  ASSERT_TRUE(Run(2, 0, 0));
  // Two frames in each of the 3 rounds that a count of 0 turns into.
  EXPECT_EQ(frames_.size(), 6u);
  EXPECT_EQ(frames_[1].at_ms - frames_[0].at_ms, 20);  // interval 0 → 20 ms
}

}  // namespace
}  // namespace vek::iot::device
