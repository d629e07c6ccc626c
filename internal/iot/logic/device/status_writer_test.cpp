/*
 * Runs the writer against the temporary database, with a write function that records each round
 * and can be told to fail. Tests with a worker put documents, advance the fake clock to the
 * round's deadline and then wait in real time for idle before they look at the results. Tests
 * without one call Flush themselves. The recorded rounds and the chosen fault are shared with the
 * worker thread and guarded by the fixture's own mutex.
 */
#include "internal/iot/logic/device/status_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/blocked.h"
#include "common/testing/log_capture.h"
#include "internal/iot/logic/rdbms/testing_env.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// The writer over the temporary database; every round is recorded before it
// is handed on, and the test chooses whether it fails.
class StatusWriterTest : public rdbms::testing::RdbmsTest {
 protected:
  enum class Fault { kNone, kError, kThrow };

  // Returns the writer without starting it, so a test can choose between the worker and Flush. The
  // write function uses the fixture's members, so the writer must not outlive the fixture.
  std::unique_ptr<StatusWriter> Make(StatusWriterOptions opts = {}) {
    return std::make_unique<StatusWriter>(
        clock_,
        [this](const Context& ctx,
               const std::vector<model::DeviceStatus>& rows) -> Status {
          Fault fault;
          {
            // The lock covers only the record and the copy of the fault; the database call runs
            // without it. A round is recorded even when it then fails.
            std::lock_guard lock(mu_);
            rounds_.push_back(rows);
            fault = fault_;
          }
          if (fault == Fault::kThrow) throw std::runtime_error("thrown");
          if (fault == Fault::kError) {
            return Error(Code::kDbOperationError, "", "disk I/O error");
          }
          return rdbms_->BatchUpdateDeviceStatus(ctx, rows);
        },
        opts);
  }
  // Returns a copy, since the worker may add a round while the test is reading.
  std::vector<std::vector<model::DeviceStatus>> Rounds() {
    std::lock_guard lock(mu_);
    return rounds_;
  }
  void SetFault(Fault f) {
    std::lock_guard lock(mu_);
    fault_ = f;
  }
  // The stored rows of `uid`, newest first.
  std::vector<model::DeviceStatus> Stored(const std::string& uid) {
    auto rows = rdbms_->LoadDeviceSomeStatus(ctx_, uid, {});
    EXPECT_TRUE(rows) << rows.error().ToString();
    return rows ? *rows : std::vector<model::DeviceStatus>{};
  }
  static model::DeviceStatus Row(std::string uid, std::string source, int v,
                                 int64_t at_s) {
    return {std::move(uid), std::move(source), Json{{"v", v}}, at_s};
  }

  std::mutex mu_;
  std::vector<std::vector<model::DeviceStatus>> rounds_;  // guarded by mu_
  Fault fault_ = Fault::kNone;                            // guarded by mu_
};

TEST_F(StatusWriterTest, OneRoundWritesTheLatestDocumentOfEveryPair) {
  auto w = Make();
  w->Start();
  w->Put(Row("T1", "Statistic", 1, 100));
  clock_.Advance(600ms);
  w->Put(Row("T1", "Statistic", 2, 101));  // replaces the first
  w->Put(Row("T2", "Statistic", 7, 101));
  w->Put(Row("T1", "RestartStatistic", 0, 101));
  // Four documents were put, but the second replaced the first, so three pairs wait.
  EXPECT_EQ(w->Pending(), 3u);
  // The round ends 1 s after its first document, not after the last one.
  clock_.Advance(400ms);
  // 600 ms and 400 ms make up the full delay. Had a later Put restarted it, the round would still
  // be open and this wait would time out.
  ASSERT_TRUE(w->WaitIdle(30s));
  auto rounds = Rounds();
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].size(), 3u);

  auto t1 = Stored("T1");
  ASSERT_EQ(t1.size(), 2u);
  for (const auto& r : t1) {
    if (r.Source == "Statistic") {
      EXPECT_EQ(r, Row("T1", "Statistic", 2, 101));
    } else {
      EXPECT_EQ(r, Row("T1", "RestartStatistic", 0, 101));
    }
  }
  EXPECT_EQ(Stored("T2"), (std::vector{Row("T2", "Statistic", 7, 101)}));

  // The next document starts a new round of its own.
  w->Put(Row("T1", "Statistic", 3, 105));
  // One millisecond before the deadline the document must still be waiting; the next step reaches
  // it exactly.
  clock_.Advance(999ms);
  EXPECT_EQ(w->Pending(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(w->WaitIdle(30s));
  ASSERT_EQ(Rounds().size(), 2u);
  EXPECT_EQ(Stored("T1").front(), Row("T1", "Statistic", 3, 105));
}

TEST_F(StatusWriterTest, AFailedRoundIsLoggedAndDroppedAndTheWorkerGoesOn) {
  testing::ScopedLogCapture log;
  auto w = Make();
  w->Start();
  for (Fault f : {Fault::kError, Fault::kThrow}) {
    // Set before the documents are put, so the worker cannot write the round with the previous
    // setting.
    SetFault(f);
    w->Put(Row("T1", "Statistic", 1, 100));
    w->Put(Row("T2", "Statistic", 1, 100));
    clock_.Advance(1s);
    ASSERT_TRUE(w->WaitIdle(30s));
  }
  // Two failed rounds of two rows each. The second also shows that the worker survived the first,
  // and the write after the loop that it survived the exception.
  EXPECT_EQ(w->DroppedRows(), 4);
  EXPECT_NE(log.Text().find("warning update status expect"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("thrown"), std::string::npos) << log.Text();
  EXPECT_TRUE(Stored("T1").empty());

  SetFault(Fault::kNone);
  w->Put(Row("T1", "Statistic", 2, 103));
  clock_.Advance(1s);
  ASSERT_TRUE(w->WaitIdle(30s));
  EXPECT_EQ(Stored("T1"), (std::vector{Row("T1", "Statistic", 2, 103)}));
}

TEST_F(StatusWriterTest, CloseWritesWhatWaitsAtOnce) {
  auto w = Make();
  w->Start();
  w->Put(Row("T1", "Power", 80, 100));
  w->Close();  // no clock advance: the round's delay is not waited for
  EXPECT_EQ(Stored("T1"), (std::vector{Row("T1", "Power", 80, 100)}));
  w->Close();  // idempotent

  // Afterwards documents wait for Flush.
  w->Put(Row("T1", "Power", 79, 101));
  // No worker is left to watch the clock, so even five times the delay writes nothing.
  clock_.Advance(5s);
  EXPECT_EQ(w->Pending(), 1u);
  w->Flush();
  EXPECT_EQ(w->Pending(), 0u);
  EXPECT_EQ(Stored("T1"), (std::vector{Row("T1", "Power", 79, 101)}));
}

TEST_F(StatusWriterTest, ForgetDropsTheWaitingDocumentsOfOneDevice) {
  auto w = Make();
  w->Start();
  w->Put(Row("T1", "Statistic", 1, 100));
  w->Put(Row("T1", "Power", 80, 100));
  w->Put(Row("T2", "Statistic", 1, 100));
  w->Forget("T1");
  // Forgetting an unknown device must return at once and leave the document of T2 waiting.
  w->Forget("T3");  // nothing waits for it
  EXPECT_EQ(w->Pending(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(w->WaitIdle(30s));
  EXPECT_TRUE(Stored("T1").empty());
  EXPECT_EQ(Stored("T2"), (std::vector{Row("T2", "Statistic", 1, 100)}));
}

// A round already taken out is not undone, so Forget waits for its end: the
// caller deletes the rows after it.
TEST_F(StatusWriterTest, ForgetWaitsForTheRoundBeingWritten) {
  // `entered` can be set only once, so the write function must run exactly once. That holds
  // because Close finds nothing waiting, and a flush without rows does not call it.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> round_done{false};
  StatusWriter w(
      clock_,
      [&](const Context&, const std::vector<model::DeviceStatus>&) -> Status {
        entered.set_value();
        released.wait();
        round_done = true;
        return OkStatus();
      },
      {});
  w.Start();
  w.Put(Row("T1", "Statistic", 1, 100));
  clock_.Advance(1s);
  // From here the round is out of the map and blocked in the write function, so Forget has nothing
  // to erase and can only wait.
  entered.get_future().wait();
  // Released once Forget waits: a Forget that did not wait would return
  // before the round ends.
  const pid_t forgetting = ::vek::testing::ThisThreadId();
  // The release has to come from another thread, because this one is about to block in Forget.
  std::thread releaser([&] {
    ::vek::testing::WaitUntilInFutexWait(forgetting);
    release.set_value();
  });
  w.Forget("T1");
  // The flag is set before the write function returns, so it is true if Forget really waited for
  // the round.
  EXPECT_TRUE(round_done);
  releaser.join();
  w.Close();
}

TEST_F(StatusWriterTest, FlushWithARunningWorkerIsAProgrammingError) {
  auto w = Make();
  w->Start();
  // The check comes before any row is taken, so the writer is unchanged and its destructor can
  // still end the worker.
  EXPECT_THROW(w->Flush(), PanicError);
}

TEST_F(StatusWriterTest, NewPairsBeyondTheCapAreDroppedAndLogged) {
  testing::ScopedLogCapture log;
  // No worker is started, so the pairs stay in the map and the cap of two is reached for certain.
  auto w = Make({.delay = 1s, .cap = 2});
  w->Put(Row("T1", "Statistic", 1, 100));
  w->Put(Row("T2", "Statistic", 1, 100));
  w->Put(Row("T3", "Statistic", 1, 100));  // dropped
  w->Put(Row("T4", "Statistic", 1, 100));  // dropped, within the log second
  w->Put(Row("T1", "Statistic", 2, 101));  // a waiting pair is replaced
  EXPECT_EQ(w->DroppedPairs(), 2);
  // The clock stands still, so only the drop of T3 is logged, with a count of one; T4 is counted
  // but gets no line of its own.
  EXPECT_TRUE(
      log.HasLine("warning status documents waiting for the database exceed "
                  "2: 1 dropped"))
      << log.Text();
  w->Flush();
  EXPECT_EQ(Stored("T1"), (std::vector{Row("T1", "Statistic", 2, 101)}));
  EXPECT_TRUE(Stored("T3").empty());
}

TEST_F(StatusWriterTest, ADocumentWithoutMembersMovesOnlyTheTime) {
  auto w = Make();
  w->Put(Row("T1", "Power", 80, 100));
  w->Flush();
  // The stored document of T1 survives an empty object and only its time moves from 100 to 130. T2
  // has no earlier row, so its null document creates one that reads back as null. T3 shows that an
  // ordinary row in the same batch is still written in full.
  w->Put({"T1", "Power", Json::object(), 130});
  w->Put({"T2", "Power", Json(), 130});
  w->Put(Row("T3", "Power", 5, 130));
  w->Flush();
  EXPECT_EQ(Stored("T1"), (std::vector{Row("T1", "Power", 80, 130)}));
  EXPECT_EQ(Stored("T2"),
            (std::vector{model::DeviceStatus{"T2", "Power", Json(), 130}}));
  EXPECT_EQ(Stored("T3"), (std::vector{Row("T3", "Power", 5, 130)}));
}

}  // namespace
}  // namespace vek::iot::device
