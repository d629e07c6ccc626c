/*
 * Tests of the child registry against real child processes: a test program is installed under a
 * chosen file name in a temporary folder, started through Exec or KillAndExec, and observed
 * through its report, its exit status and the captured log. The registry and the log belong to the
 * whole process, so each test ends with KillAll and matches log lines by text. Children that the
 * registry does not hold, because they were replaced under their key or started by process::Spawn,
 * have to be ended by the test itself.
 */
#include "internal/cmd/companion/cmd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/testing/temp_dir.h"
#include "internal/cmd/companion/test_log.h"
#include "utility/process/testing.h"

namespace vek::companion {
namespace {

namespace fs = std::filesystem;
using process::testkit::InstallTestChild;
using process::testkit::ReadReport;
// An upper bound, not a pause: a log wait returns as soon as its line arrives.
constexpr auto kWait = std::chrono::seconds(20);

// Log() in SetUp installs the capturing logger before the first child can log. KillAll in TearDown
// runs before the members are destroyed, so registered children are killed while the temporary
// folder still exists.
class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::Log(); }
  void TearDown() override { KillAll(); }
  // The file name matters: Exec checks its ending and KillAndExec matches its beginning. A failed
  // install is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string Child(const std::string& rel) {
    std::string path = (fs::path(dir_) / rel).string();
    EXPECT_TRUE(InstallTestChild(VEK_TEST_CHILD, path));
    return path;
  }

  const vek::testing::TempDir tmp_{"vek_cmd_"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.str();
  Context ctx_;
};

// Every file is really installed, so the refusal comes from the name alone. "prog.exe.bak" shows
// that ".exe" has to be at the end, and "prog.EXE" that case counts.
TEST_F(CmdTest, OnlyLowerCaseExeStarts) {
  for (const std::string name :
       {"prog.EXE", "prog.txt", "prog", "prog.exe.bak"}) {
    SCOPED_TRACE(name);
    auto cmd = Exec(ctx_, "k", Child(name), false, {});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().code, Code::kInvalidParameter);
    EXPECT_EQ(cmd.error().message, "execFile is not exe");
    EXPECT_EQ(Registered("k"), nullptr);
  }
}

TEST_F(CmdTest, ExecRegistersAndKillUnregisters) {
  std::string path = Child("one.exe");
  auto cmd = Exec(ctx_, "one", path, false,
                  {"--data_dir", "/x y", "--mq_addr", "h:1"});
  ASSERT_TRUE(cmd) << cmd.error().ToString();
  auto report = ReadReport(path, kWait);
  ASSERT_TRUE(report.has_value());
  // The report is the child's own pid followed by its arguments, so a match proves that this
  // child, and not another copy, received them.
  EXPECT_EQ(*report,
            fmt::format("{} --data_dir /x y --mq_addr h:1", (*cmd)->Pid()));
  EXPECT_EQ(Registered("one"), *cmd);
  EXPECT_TRUE(
      testkit::Log().Has(fmt::format("exec one start {}", (*cmd)->Pid())));

  ASSERT_TRUE((*cmd)->Close());
  EXPECT_EQ(Registered("one"), nullptr);
  // Unregistering alone would not be enough: the child must also have ended, and by a signal
  // rather than by itself.
  auto exit = (*cmd)->Process()->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  EXPECT_TRUE(testkit::Log().Has("exec one killed"));
  (*cmd)->Kill();  // again: harmless
}

TEST_F(CmdTest, KillOfAnOlderChildLeavesTheNewerRegistered) {
  std::string path = Child("dup.exe");
  auto older = Exec(ctx_, "dup", path, false, {});
  ASSERT_TRUE(older);
  auto newer = Exec(ctx_, "dup", path, false, {});
  ASSERT_TRUE(newer);
  auto other = Exec(ctx_, "other", path, false, {});
  ASSERT_TRUE(other);
  // Both children of "dup" run now, but the entry holds the second one; the first is reachable
  // only through `older`.
  EXPECT_EQ(Registered("dup"), *newer);

  (*older)->Kill();
  EXPECT_EQ(Registered("dup"), *newer);
  EXPECT_FALSE((*newer)->Process()->Exited());

  KillAll();
  EXPECT_EQ(Registered("dup"), nullptr);
  EXPECT_EQ(Registered("other"), nullptr);
  // `older` was ended by its own Kill above, since KillAll no longer finds it; the other two are
  // ended by KillAll.
  for (auto* c : {&*older, &*newer, &*other}) {
    EXPECT_TRUE((*c)->Process()->WaitFor(kWait).has_value());
  }
}

TEST_F(CmdTest, CopiesOutputLinesToTheLog) {
  auto cmd = Exec(ctx_, "printer", Child("printer.exe"), true,
                  {"--mode=print", "hello 42"});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(testkit::Log().WaitFor("标准输出: hello 42", kWait));
  EXPECT_TRUE(testkit::Log().WaitFor("标准错误输出: err", kWait));
  EXPECT_TRUE((*cmd)->Process()->WaitFor(kWait).has_value());
}

// The child writes a line of 200000 bytes, above the limit of 65536. Copying of standard output
// stops with the warning, but the pipe must still be drained, or the child would block on a full
// pipe and never exit.
TEST_F(CmdTest, LongOutputLineWarnsAndDoesNotBlockTheChild) {
  auto cmd =
      Exec(ctx_, "big", Child("big.exe"), true, {"--mode=bigline", "200000"});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(testkit::Log().WaitFor("warning 读取标准输出出错", kWait));
  auto exit = (*cmd)->Process()->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());  // it wrote past the long line and ended
  EXPECT_EQ(exit->code, 0);
  // Standard error has its own reader, so it is still copied after the other stream was given up.
  EXPECT_TRUE(testkit::Log().WaitFor("标准错误输出: bigline done", kWait));
}

// The key "vek_gateway" is the beginning of all three file names, so only the folder separates the
// copy to stop (bin/) from the one to spare (other/). Both old copies are started with Spawn and
// are unknown to the registry; they can be found only as running processes.
TEST_F(CmdTest, KillAndExecStopsEarlierCopiesOfItsFolderOnly) {
  std::string old_copy = Child("bin/vek_gateway_v1.11.3.exe");
  std::string elsewhere = Child("other/vek_gateway_v1.11.3.exe");
  std::string fresh = Child("bin/vek_gateway_v1.12.0.exe");
  std::vector<std::shared_ptr<process::Process>> running;
  for (const auto& p : {old_copy, elsewhere}) {
    auto proc = process::Spawn({p, {"old"}, process::Output::kNull});
    ASSERT_TRUE(proc);
    // The report shows that the child already runs its own program, so the search by process name
    // and folder can see it.
    ASSERT_TRUE(ReadReport(p, kWait).has_value());
    running.push_back(*proc);
  }
  auto cmd = KillAndExec(ctx_, "vek_gateway", fresh, false, {"new"});
  ASSERT_TRUE(cmd);
  auto exit = running[0]->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  // This copy must survive KillAndExec. It was never registered, so KillAll in TearDown would miss
  // it and the test kills it below.
  EXPECT_FALSE(running[1]->Exited());
  EXPECT_EQ(*ReadReport(fresh, kWait), fmt::format("{} new", (*cmd)->Pid()));
  EXPECT_EQ(Registered("vek_gateway"), *cmd);
  (void)running[1]->Kill(SIGKILL);
  running[1]->Wait();
}

// Invariant: whatever the interleaving of Exec and Kill under one key, the
// entry holds the child of one of the Execs that was not killed, and after
// KillAll no entry remains and that child has ended. (A child replaced under
// its key is no longer registered; the test ends those itself.)
TEST_F(CmdTest, ConcurrentExecAndKillLeaveNothingBehind) {
  std::string path = Child("race.exe");
  std::mutex mu;
  std::vector<CmdPtr> started;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto cmd = Exec(ctx_, "race", path, false, {});
        ASSERT_TRUE(cmd);
        {
          // The lock covers only the list of children. Exec and Kill stay outside it so that they
          // can interleave.
          std::lock_guard lock(mu);
          started.push_back(*cmd);
        }
        // With i and t from 0 to 3, each thread kills two of its four children: 8 of the 16 are
        // killed here and 8 are left running.
        if ((i + t) % 2) (*cmd)->Kill();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Null when the child registered last was killed by its own thread. Otherwise the entry holds a
  // child that nobody killed, which must still run.
  CmdPtr last = Registered("race");
  if (last) {
    EXPECT_FALSE(last->Process()->Exited());
  }
  KillAll();
  EXPECT_EQ(Registered("race"), nullptr);
  if (last) {
    EXPECT_TRUE(last->Process()->WaitFor(kWait).has_value());
  }
  // Ends the children that were replaced under the key without being killed; for those already
  // ended the result does not matter.
  for (auto& c : started) (void)c->Process()->Kill(SIGKILL);
  for (auto& c : started) EXPECT_TRUE(c->Process()->WaitFor(kWait).has_value());
}

}  // namespace
}  // namespace vek::companion
