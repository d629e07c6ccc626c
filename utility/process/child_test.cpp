/*
 * Runs the helper program at VEK_TEST_CHILD through Spawn, with its first argument choosing how it
 * behaves, and checks what the child receives, how it ends and how its output is split into lines.
 * Start launches the helper and Lines collects a pipe's output through DrainLines. The last test
 * feeds DrainLines from a plain pipe, without a child.
 */
#include "utility/process/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "utility/process/line_reader.h"

namespace vek::process {
namespace {

// An upper bound, so that a child which never ends fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(20);

std::vector<std::string> Lines(int fd, size_t max = 65536,
                               std::vector<Error>* errors = nullptr) {
  std::vector<std::string> out;
  DrainLines(
      fd, max, [&](std::string_view l) { out.emplace_back(l); },
      [&](const Error& e) {
        if (errors) errors->push_back(e);
      });
  return out;
}

// The braces fill SpawnOptions in member order: path, args, output. Returns null after recording a
// failure, so callers assert on the pointer before using it.
std::shared_ptr<Process> Start(std::vector<std::string> args,
                               Output out = Output::kPipe) {
  auto p = Spawn({VEK_TEST_CHILD, std::move(args), out});
  EXPECT_TRUE(p) << p.error().ToString();
  return p ? *p : nullptr;
}

TEST(SpawnTest, PassesArgumentsVerbatimWithoutShell) {
  // A shell would change these: split "two words", run $(id), strip the quotes, drop the empty
  // word and cut "a;b" in two.
  std::vector<std::string> args = {"--mode=print", "two words", "$(id)",
                                   "'q'",          "",          "a;b"};
  auto p = Start(args);
  ASSERT_TRUE(p);
  std::vector<Error> errors;
  auto out = Lines(p->TakeStdout(), 65536, &errors);
  // Standard error can wait until standard output is drained because the helper writes just one
  // short line to it, which fits in the pipe.
  auto err = Lines(p->TakeStderr());
  EXPECT_EQ(out, std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(err, std::vector<std::string>{"err"});
  EXPECT_TRUE(errors.empty());
  auto exit = p->Wait();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
}

TEST(SpawnTest, ChildGetsCleanStateAndNoInheritedDescriptors) {
  // A descriptor without close-on-exec, and SIGTERM blocked as our start-up
  // does.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto p = Start({"--mode=state"});
  // The mask is restored and the descriptor closed before the next assertion, so an early return
  // cannot leak either into later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_TRUE(p);
  // Descriptors 0 to 2 plus the listing's own 3 mean that neither the stray one nor a pipe end got
  // through. Signal 15 is SIGTERM, armed in ExecChild.
  auto out = Lines(p->TakeStdout());
  (void)Lines(p->TakeStderr());
  // fd 3 is the child's own listing of /proc/self/fd.
  EXPECT_EQ(out,
            (std::vector<std::string>{"blocked 0", "leader 1", "fds 0 1 2 3 ",
                                      "stdin /dev/null", "pdeathsig 15"}));
  EXPECT_EQ(p->Wait().code, 0);
}

TEST(SpawnTest, ChildrenDieWithAParentKilledOutright) {
  // Orphans come to us instead of init, so the grandchild can be watched
  // and collected here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto parent = Start({"--mode=parent"});
  ASSERT_TRUE(parent);
  const int out = parent->TakeStdout();
  // The first line is the grandchild's pid. It is read byte by byte up to the newline, as the
  // parent is still running and end of file may not come.
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out);
  (void)parent->Kill(SIGKILL);
  ASSERT_TRUE(parent->WaitFor(kWait));
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  // The pid still names the grandchild even if it has already ended: it stays a zombie until the
  // waitpid below, since each reaper collects only its own pid. A pidfd becomes readable when its
  // process ends, which lets poll wait with a limit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1) << "the child outlived its parent";
  ::close(pidfd);
  int status = 0;
  // On failure the survivor is killed and collected first, so that it does not outlast the test.
  if (::waitpid(child, &status, WNOHANG) != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child outlived its parent";
  }
  EXPECT_TRUE(WIFSIGNALED(status));
  // SIGTERM rather than SIGKILL shows that the parent-death signal ended it, not the Kill sent to
  // the parent's group.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnTest, ExitStatusAndReaping) {
  auto p = Start({"--mode=exit", "7"}, Output::kNull);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TakeStdout(), -1);
  // Reap collects the child before it sets exited_ and wakes waiters, so once this returns the
  // /proc entry is already gone.
  auto exit = p->Wait();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 7);
  EXPECT_TRUE(p->Exited());
  // Collected: no zombie is left behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(p->Pid())));
}

TEST(SpawnTest, KillEndsChildAndIsHarmlessAfterwards) {
  auto p = Start({"wait"}, Output::kNull);
  ASSERT_TRUE(p);
  // A zero timeout makes this a plain check that the child is still running.
  EXPECT_FALSE(p->WaitFor(std::chrono::milliseconds(0)).has_value());
  ASSERT_TRUE(p->Kill(SIGKILL));
  auto exit = p->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  EXPECT_EQ(exit->code, SIGKILL);
  EXPECT_TRUE(p->Kill(SIGKILL));  // ended: nothing is signalled
}

TEST(SpawnTest, MissingProgramFails) {
  // The exec fails in the forked child, whose errno comes back over the report pipe, so Spawn
  // itself returns the error instead of a child that exits with 127.
  auto p = Spawn({"/nonexistent/program.exe", {}, Output::kPipe});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Code::kOperationFailed);
  EXPECT_NE(p.error().cause.find("/nonexistent/program.exe"),
            std::string::npos);
}

// Invariant: however Kill and the child's own exit interleave, every child
// ends, is collected once, and Kill never fails.
TEST(SpawnTest, ConcurrentKillsAndExits) {
  std::vector<std::shared_ptr<Process>> procs;
  for (int i = 0; i < 8; ++i) {
    // Even-numbered children run until they are signalled; odd ones exit by themselves and so race
    // with the kills.
    auto p = Start({i % 2 ? "--mode=exit" : "wait", "0"}, Output::kNull);
    ASSERT_TRUE(p);
    procs.push_back(p);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // All four threads signal all eight children, so a Kill may meet one that is running, a
      // zombie or already collected; each case must report success.
      for (auto& p : procs) EXPECT_TRUE(p->Kill(SIGKILL));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& p : procs) EXPECT_TRUE(p->WaitFor(kWait).has_value());
}

TEST(DrainLinesTest, LongLineWarnsOnceAndChildIsNotBlocked) {
  // 65536 bytes is exactly the limit and passes; 65537 is one over. 300000 exceeds a default Linux
  // pipe buffer, so the helper could not finish if reading stopped at the error.
  const struct {
    size_t len;
    bool too_long;
  } cases[] = {{65536, false}, {65537, true}, {300000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const size_t max = 65536;
    auto p = Start({"--mode=bigline", std::to_string(c.len)});
    ASSERT_TRUE(p);
    std::vector<Error> errors;
    auto out = Lines(p->TakeStdout(), max, &errors);
    (void)Lines(p->TakeStderr());
    auto exit = p->WaitFor(kWait);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    if (c.too_long) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, Code::kOperationFailed);
      EXPECT_TRUE(out.empty());  // "after" is discarded too
    } else {
      EXPECT_TRUE(errors.empty());
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].size(), c.len);
      EXPECT_EQ(out[1], "after");
    }
  }
}

TEST(DrainLinesTest, SplitsLinesAndKeepsTheLastOne) {
  // "\r\n" counts as one line end, an empty line in the middle is kept, and so is a last line
  // without a newline; a final newline adds no empty line.
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"", {}},
      {"only\n", {"only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing before anyone reads cannot block, as these few bytes fit in the pipe. Closing the
    // write end afterwards gives the reader its end of file.
    ASSERT_EQ(::write(fds[1], c.in.data(), c.in.size()),
              static_cast<ssize_t>(c.in.size()));
    ::close(fds[1]);
    EXPECT_EQ(Lines(fds[0]), c.want);
  }
}

}  // namespace
}  // namespace vek::process
