/*
 * Tests the /proc readers, the kill functions and the browser launcher, mostly against real
 * sockets and child processes. Parsing is checked on a fixed table, and listening on sockets this
 * process opens itself. The kill tests start copies of the test child, which report through a FIFO
 * and then wait to be killed. Tests that leave a child alive kill and collect it at the end.
 */
#include "utility/process/proc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/temp_dir.h"
#include "utility/process/browser.h"
#include "utility/process/child.h"
#include "utility/process/kill.h"
#include "utility/process/testing.h"

namespace vek::process {
namespace {

namespace fs = std::filesystem;
// An upper bound for slow machines, not a delay: ReadReport and KillAndWait return as soon as
// their event arrives.
constexpr auto kWait = std::chrono::seconds(20);

// Opens a listener on port 0 and gives its port; -1 on failure.
int Listen(int family, int& fd) {
  fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // With IPV6_V6ONLY off the socket accepts IPv4 as well, yet the kernel lists it in tcp6 alone,
  // which is the case IsListeningOn reads the second table for.
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Zero initialisation leaves the port at 0, so the kernel picks a free one and parallel test
    // runs do not collide.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  if (::listen(fd, 1) != 0) return -1;
  // The chosen port is known only after the bind, so it is read back from the socket; the storage
  // type is large enough for either family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(ListenInodesTest, ParsesListeningRowsOfBothTables) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000     0 "
      "       0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 "
      "00000000     0 "
      "       0 2222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000000000000000000000000000:1F90 "
      "00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 3333 1 0 100 0 0 "
      "10 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 "
      "00000000     0 "
      "       0 4444 1 0000000000000000 100 0 0 10 0\n"
      "garbage line\n";
  // 1F90 is 8080 and 1F91 is 8081. Row 1 has the right port but is an established connection
  // (state 01), so 2222 must not appear, and the garbage line has too few fields to count.
  EXPECT_EQ(ListenInodes(table, 8080), (std::set<uint64_t>{1111, 3333}));
  EXPECT_EQ(ListenInodes(table, 8081), (std::set<uint64_t>{4444}));
  // No row has port 80; a comparison by leading digits would wrongly match 8080.
  EXPECT_TRUE(ListenInodes(table, 80).empty());
}

TEST(ProcTest, SeesOwnListenersOnIpv4AndDualStack) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int fd = -1;
    int port = Listen(family, fd);
    ASSERT_GT(port, 0);
    auto yes = IsListeningOn(::getpid(), port);
    ASSERT_TRUE(yes) << yes.error().ToString();
    EXPECT_TRUE(*yes);
    // The neighbouring port wraps to 1 at the top of the range, so it stays a valid port. The
    // answer must be a plain false, not an error.
    auto other = IsListeningOn(::getpid(), port == 65535 ? 1 : port + 1);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    ::close(fd);
  }
  // This number is above the largest pid Linux hands out, so no /proc entry can exist and the call
  // must fail instead of answering false.
  auto gone = IsListeningOn(0x3fffffff, 80);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Code::kOperationFailed);
}

TEST(ProcTest, ListsThisProcessWithNameAndExecutable) {
  auto procs = ListProcesses();
  ASSERT_TRUE(procs);
  // /proc/self/exe serves as an independent reference for the path and for the name derived from
  // it.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  bool found = false;
  for (const auto& p : *procs) {
    if (p.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(p.exe, exe);
    EXPECT_EQ(p.name, fs::path(exe).filename().string());
  }
  EXPECT_TRUE(found);
}

TEST(KillTest, KillsOnlyPrefixedProcessesOfTheGivenFolder) {
  vek::testing::TempDir dir("vek_process_");
  // One child matches in both name and folder; each of the others differs in exactly one of the
  // two, so a dropped filter would show up as a wrong count.
  const std::string in_bin = dir.File("bin/vek_gateway_v1.0.0.exe");
  const std::string elsewhere = dir.File("other/vek_gateway_v1.0.0.exe");
  const std::string other_name = dir.File("bin/vek_location_v1.0.0.exe");
  std::vector<std::shared_ptr<Process>> procs;
  for (const auto& path : {in_bin, elsewhere, other_name}) {
    ASSERT_TRUE(testkit::InstallTestChild(VEK_TEST_CHILD, path));
    auto p = Spawn({path, {"wait"}, Output::kNull});
    ASSERT_TRUE(p);
    // The report is written from the child's main, so once it arrives the exec is done and the exe
    // link shows the installed path. Listing earlier could miss the child.
    ASSERT_TRUE(testkit::ReadReport(path, kWait).has_value());
    procs.push_back(*p);
  }
  // Taken literally: "." is no wildcard.
  auto none = KillByPrefix("vek.gateway", dir.File("bin"), kWait);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // The added slash checks that the folder is normalised before it is compared with the parent
  // path of the executable.
  auto killed = KillByPrefix("vek_gateway", dir.File("bin") + "/", kWait);
  ASSERT_TRUE(killed) << killed.error().ToString();
  EXPECT_EQ(*killed, 1);
  auto exit = procs[0]->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  // The child in the other folder and the one with the other name must both still be running.
  EXPECT_FALSE(procs[1]->Exited());
  EXPECT_FALSE(procs[2]->Exited());
  // The first child is already dead, so the results of these calls are ignored.
  for (auto& p : procs) (void)p->Kill(SIGKILL);
  for (auto& p : procs) p->Wait();
}

TEST(KillTest, ZombieCountsAsGone) {
  // Started without a reaper, so it stays a zombie until we collect it.
  pid_t pid = -1;
  // posix_spawn takes pointers to non-const characters, so the arguments live in writable arrays.
  char arg0[] = "child";
  char arg1[] = "wait";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(
      ::posix_spawn(&pid, VEK_TEST_CHILD, nullptr, nullptr, argv, environ), 0);
  // Returns although nobody has collected the child, since the pidfd becomes readable on exit.
  // Waiting for the pid to vanish would time out here.
  ASSERT_TRUE(KillAndWait(pid, kWait));
  EXPECT_TRUE(KillAndWait(pid, kWait));  // still a zombie: gone all the same
  int status = 0;
  // Collecting the child frees its pid, which sets up the ESRCH path for the last call.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(KillAndWait(pid, kWait));  // no such process: no failure
}

TEST(KillTest, RecycledPidGuard) {
  auto p = Spawn({VEK_TEST_CHILD, {"wait"}, Output::kNull});
  ASSERT_TRUE(p);
  // The path differs from the child's executable, so the call reports success without sending a
  // signal; the next check confirms the child survived.
  ASSERT_TRUE(KillAndWait((*p)->Pid(), kWait, "/some/other/program.exe"));
  EXPECT_FALSE((*p)->Exited());
  (void)(*p)->Kill(SIGKILL);
  (*p)->Wait();
}

TEST(BrowserTest, OpensOnlyInADesktopSessionOutsideAServiceManager) {
  // Either display variable is enough, an empty value counts as unset, and INVOCATION_ID, which
  // systemd sets for its services, rules the browser out even with a display.
  const struct {
    const char* display;
    const char* wayland;
    const char* invocation;
    bool want;
  } cases[] = {
      {":0", nullptr, nullptr, true},     {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, nullptr, false}, {"", "", nullptr, false},
      {":0", nullptr, "abc123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.display ? c.display : "-") << " "
                                      << (c.invocation ? c.invocation : "-"));
    // Supplies the variables from the table row, so the result does not depend on the environment
    // the tests run in.
    auto env = [&](const char* n) -> const char* {
      std::string name = n;
      if (name == "DISPLAY") return c.display;
      if (name == "WAYLAND_DISPLAY") return c.wayland;
      if (name == "INVOCATION_ID") return c.invocation;
      return nullptr;
    };
    EXPECT_EQ(CanOpenBrowser(env), c.want);
  }
}

TEST(BrowserTest, OpenerGetsTheUrlAsItsOnlyArgument) {
  vek::testing::TempDir dir("vek_process_");
  const std::string opener = dir.File("opener");
  // The installed copy finds its FIFO from its own path, so it reports its arguments without
  // needing any option.
  ASSERT_TRUE(testkit::InstallTestChild(VEK_TEST_CHILD, opener));
  auto p = StartOpener(opener, "http://localhost:8080?_t=17");
  ASSERT_TRUE(p);
  auto report = testkit::ReadReport(opener, kWait);
  ASSERT_TRUE(report.has_value());
  // The child joins its arguments with spaces after its pid, so any extra argument would lengthen
  // the line and fail the comparison.
  EXPECT_EQ(*report,
            std::to_string((*p)->Pid()) + " http://localhost:8080?_t=17");
  (void)(*p)->Kill(SIGKILL);
  (*p)->Wait();
}

}  // namespace
}  // namespace vek::process
