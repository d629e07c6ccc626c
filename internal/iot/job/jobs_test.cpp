#include "internal/iot/job/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/text/safe_text.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_device.h"

namespace vek::iot::job {
namespace {

using namespace std::chrono_literals;

struct Expected {
  std::string_view op;
  std::chrono::milliseconds interval;
  std::string_view line;
};

// The operation, interval and error line of every job, in Init's order.
constexpr Expected kExpected[] = {
    {"CheckOnline", 1s, "online check err"},
    {"CheckTasks", 3s, "check tasks err"},
    {"CheckShadowSync", 1s, "sync shadows err"},
    {"CheckFirmware", 5s, "check firmware err"},
    {"CheckParamSync", 1s, "sync params err"},
    {"DeleteExpiredLog", 1h, "check device log expired err"},
};

// Scripts every operation the jobs call with `fn`.
void ScriptAll(testing::FakeDevice& dev, const std::function<Status()>& fn) {
  dev.OnCheckOnline([fn](const auto&) { return fn(); });
  dev.OnCheckTasks([fn](const auto&) { return fn(); });
  dev.OnCheckShadowSync([fn](const auto&) { return fn(); });
  dev.OnCheckFirmware([fn](const auto&) { return fn(); });
  dev.OnCheckParamSync([fn](const auto&) { return fn(); });
  dev.OnDeleteExpiredLog([fn](const auto&) { return fn(); });
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

class JobsTest : public ::testing::Test {
 protected:
  Context ctx_;
  std::shared_ptr<testing::FakeDevice> dev_ =
      std::make_shared<testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped_{dev_};
};

TEST_F(JobsTest, SixJobsWithTheirIntervalsOperationsAndLines) {
  ScriptAll(*dev_, [] { return OkStatus(); });
  const auto& jobs = Jobs();
  ASSERT_EQ(jobs.size(), std::size(kExpected));
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(kExpected[i].op);
    EXPECT_EQ(jobs[i].interval, kExpected[i].interval);
    EXPECT_EQ(jobs[i].error_line, kExpected[i].line);
    const size_t before = dev_->Calls().size();
    EXPECT_TRUE(RunJob(ctx_, jobs[i]));
    const auto calls = dev_->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), kExpected[i].op);
  }
  // Every expected-firmware setting of every kind is checked.
  ASSERT_EQ(dev_->CheckFirmwareCalls().size(), 1u);
  EXPECT_EQ(dev_->CheckFirmwareCalls()[0].DeviceType, DeviceType::kAnchor);

  Timer timer;
  Init(ctx_, timer);
  EXPECT_EQ(timer.ActiveJobs(), jobs.size());
  timer.Stop();
}

const std::string kLongText = "uid a\\x0ab|" +
                              std::string(text::kLogValueMax - 8, 'x') +
                              "...(5008 bytes)";

TEST_F(JobsTest, EveryFailedRunLogsOneErrorLineAndTheJobGoesOn) {
  struct Case {
    const char* name;
    std::function<Status()> op;
    const char* text;  // after the job's line; empty: nothing logged
  };
  const Case cases[] = {
      {"succeeds", [] { return OkStatus(); }, ""},
      {"fails",
       [] {
         return Status(Error(Code::kInternalError, "db locked", "sqlite 5"));
       },
       "db locked: sqlite 5"},
      {"throws", []() -> Status { throw std::runtime_error("out of range"); },
       "out of range"},
      // A sweep's error lists every failed device: the line shows the first
      // few hundred bytes, and no value can break it.
      {"fails long",
       [] {
         return Status(
             Error(Code::kInternalError, "uid a\nb|" + std::string(5000, 'x')));
       },
       kLongText.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptAll(*dev_, c.op);
    for (const DeviceJob& job : Jobs()) {
      vek::testing::ScopedLogCapture capture;
      EXPECT_TRUE(RunJob(ctx_, job));
      EXPECT_TRUE(RunJob(ctx_, job));
      const std::string text = capture.Text();
      if (*c.text == '\0') {
        EXPECT_EQ(text, "") << job.name;
        continue;
      }
      const std::string line =
          fmt::format("error {} {}\n", job.error_line, c.text);
      EXPECT_EQ(Count(text, "\n"), 2u) << text;
      EXPECT_EQ(Count(text, line), 2u) << text;
    }
  }
}

TEST_F(JobsTest, AnUnregisteredDeviceServiceIsLoggedNotFatal) {
  service::ScopedOverride<IDevice> none(nullptr);
  vek::testing::ScopedLogCapture capture;
  EXPECT_TRUE(RunJob(ctx_, Jobs()[0]));
  EXPECT_EQ(Count(capture.Text(), "error online check err "), 1u);
}

// A run that lasts two and a half intervals: it starts one interval after
// the job was added, the two boundaries that fall inside it are skipped, and
// the next run starts at the fourth boundary, not when the long run ended.
TEST_F(JobsTest, ALongRunSkipsTheBoundariesItCovers) {
  constexpr auto kInterval = 100ms;
  FakeClock clock;
  std::mutex mu;
  std::vector<Clock::Monotonic> starts;
  std::atomic<int> runs{0};
  dev_->OnCheckShadowSync([&](const auto&) {
    {
      std::lock_guard lock(mu);
      starts.push_back(clock.MonotonicNow());
    }
    // The sweep itself takes its time: the clock moves while it runs.
    if (runs.fetch_add(1) == 0) clock.Advance(kInterval * 5 / 2);
    return OkStatus();
  });
  // The runs are tasks of a pool of the test's own, so that the end of the
  // long run (the timer has then set the next boundary) can be waited for:
  // the timekeeper watches the clock while a run goes on, so a watch alone
  // does not tell that the run is over, and an advance during the run would
  // be covered by it.
  TaskPool pool{1};
  Timer timer(clock, pool);
  const auto added = clock.MonotonicNow();
  AddJob(ctx_, timer, Jobs()[2], kInterval);
  // Each advance once the timekeeper waits on the clock.
  clock.WaitWatches(1);
  clock.Advance(kInterval);
  while (runs.load() < 1) std::this_thread::yield();
  ASSERT_TRUE(pool.WaitIdle(60s));
  clock.WaitWatches(1);
  clock.Advance(kInterval / 2);  // the fourth boundary
  while (runs.load() < 2) std::this_thread::yield();
  timer.Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0] - added, kInterval);
  EXPECT_EQ(starts[1] - added, kInterval * 4);
}

}  // namespace
}  // namespace vek::iot::job
