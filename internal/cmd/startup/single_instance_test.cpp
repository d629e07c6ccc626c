/*
 * Tests the single-instance decision without touching real processes. Host plays the system: a
 * test sets its process list and listening answer, passes the operations from Ops to
 * CheckAndRestart, then reads back what was killed, opened and paused. The last test covers the
 * prefixes and does use the real environment and the name of the test binary.
 */
#include "internal/cmd/startup/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vek::startup {
namespace {

// The operations capture this object by pointer, so it must outlive the InstanceOps it hands out.
// The listening answer is the same for every pid.
struct Host {
  std::vector<process::ProcessInfo> procs;
  bool list_fails = false;
  Result<bool> listening = false;
  std::vector<pid_t> killed;
  std::vector<int> opened;
  int pauses = 0;

  InstanceOps Ops() {
    InstanceOps ops;
    // Pid 10 is the process under test; the cases use other pids for possible copies.
    ops.self = 10;
    ops.self_exe = "/opt/vek/vek-tool";
    ops.list = [this]() -> Result<std::vector<process::ProcessInfo>> {
      if (list_fails) return Error(Code::kOperationFailed, "list /proc");
      return procs;
    };
    ops.is_listening = [this](pid_t, int port) -> Result<bool> {
      EXPECT_EQ(port, 8080);
      return listening;
    };
    ops.kill = [this](pid_t pid, const std::string&) {
      killed.push_back(pid);
      return OkStatus();
    };
    ops.open_browser = [this](int port) { opened.push_back(port); };
    ops.pause = [this] { ++pauses; };
    return ops;
  }
};

const std::vector<std::string> kPrefixes{"VEK Tool", "vek-tool"};

// Each case gives the processes and the listening answer, then whether the start goes on, which
// pids are killed and which ports are opened. In "another path" the process does listen on the
// port and is still killed, because the executable is compared first. In "only the first match is
// examined" pid 13 would qualify as a serving copy, but pid 12 comes first and settles the
// outcome.
TEST(CheckAndRestartTest, Cases) {
  const struct {
    const char* name;
    std::vector<process::ProcessInfo> procs;
    Result<bool> listening;
    bool want_go_on;
    std::vector<pid_t> want_killed;
    std::vector<int> want_opened;
  } cases[] = {
      {"no other copy",
       {{10, "vek-tool", "/opt/vek/vek-tool"}, {11, "bash", "/bin/bash"}},
       false,
       true,
       {},
       {}},
      {"same copy serving the port",
       {{12, "vek-tool", "/opt/vek/vek-tool"}},
       true,
       false,
       {},
       {8080}},
      {"same copy not serving the port",
       {{12, "vek-tool", "/opt/vek/vek-tool"}},
       false,
       true,
       {12},
       {}},
      {"same copy, sockets unreadable",
       {{12, "vek-tool", "/opt/vek/vek-tool"}},
       Error(Code::kOperationFailed),
       true,
       {12},
       {}},
      {"another path",
       {{12, "vek-tool", "/home/x/vek-tool"}},
       true,
       true,
       {12},
       {}},
      {"only the first match is examined",
       {{12, "VEK Tool", "/other/VEK Tool"},
        {13, "vek-tool", "/opt/vek/vek-tool"}},
       true,
       true,
       {12},
       {}},
      {"unreadable names are passed over",
       {{12, "", ""}, {13, "vek-tool", "/opt/vek/vek-tool"}},
       true,
       false,
       {},
       {8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.procs = c.procs;
    h.listening = c.listening;
    EXPECT_EQ(CheckAndRestart(kPrefixes, 8080, h.Ops()), c.want_go_on);
    EXPECT_EQ(h.killed, c.want_killed);
    EXPECT_EQ(h.opened, c.want_opened);
    // One pause follows each kill or browser start, and none happens when nothing matched.
    EXPECT_EQ(h.pauses, c.want_killed.size() + c.want_opened.size());
  }
}

TEST(CheckAndRestartTest, FailedListingGoesOn) {
  Host h;
  // Without a listing nothing can be judged, so the start goes on at once, with no pause.
  h.list_fails = true;
  EXPECT_TRUE(CheckAndRestart(kPrefixes, 8080, h.Ops()));
  EXPECT_EQ(h.pauses, 0);
}

TEST(InstancePrefixesTest, EnvironmentOverride) {
  ::setenv(kInstancePrefixEnv, "vek-e2e-1", 1);
  EXPECT_EQ(InstancePrefixes("VEK Tool"),
            std::vector<std::string>{"vek-e2e-1"});
  ::unsetenv(kInstancePrefixEnv);
  // The variable has to be unset by now, or the override would hide the default prefixes.
  auto def = InstancePrefixes("VEK Tool");
  ASSERT_EQ(def.size(), 2u);
  EXPECT_EQ(def[0], "VEK Tool");
  // This is the file name of the test binary, so renaming the binary breaks the test. At 16
  // characters it is also longer than the 15 that Linux keeps in a process's comm, so a name cut
  // there would fail.
  EXPECT_EQ(def[1], "vek_startup_test");
}

}  // namespace
}  // namespace vek::startup
