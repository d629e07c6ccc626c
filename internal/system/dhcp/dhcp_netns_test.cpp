// The real server inside a network namespace, answered by a real DHCP client
// (busybox udhcpc) in a second namespace joined by a veth pair. Nothing is
// sent on the machine's own networks. Skipped where namespaces cannot be made.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/testing/command.h"

namespace {

using vek::testing::RunQuietly;

std::string Capture(const std::string& cmd) {
  return vek::testing::RunCommand(cmd + " 2>&1").out;
}

// Creates the two namespaces and the veth pair; removes them on every exit.
class NetnsPair {
 public:
  NetnsPair() {
    const int id = ::getpid();
    srv_ = fmt::format("vekdhcps{}", id);
    cli_ = fmt::format("vekdhcpc{}", id);
    if (::geteuid() != 0 || RunQuietly("command -v ip") != 0 ||
        RunQuietly("command -v busybox") != 0)
      return;
    if (RunQuietly("ip netns add " + srv_) != 0) return;
    if (RunQuietly("ip netns add " + cli_) != 0) return;
    ok_ = RunQuietly(fmt::format(
              "ip -n {} link add veths type veth peer name vethc netns {}",
              srv_, cli_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} addr add 10.77.0.254/24 dev veths",
                                 srv_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set veths up", srv_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set lo up", srv_)) == 0 &&
          RunQuietly(fmt::format("ip -n {} link set vethc up", cli_)) == 0;
  }
  ~NetnsPair() {
    RunQuietly("ip netns del " + srv_);
    RunQuietly("ip netns del " + cli_);
  }
  bool ok() const { return ok_; }
  const std::string& srv() const { return srv_; }
  const std::string& cli() const { return cli_; }

 private:
  std::string srv_, cli_;
  bool ok_ = false;
};

TEST(DhcpNetnsTest, RealClientGetsAnAddress) {
  NetnsPair ns;
  if (!ns.ok())
    GTEST_SKIP()
        << "cannot create network namespaces here (needs root, ip and busybox)";
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::execlp("ip", "ip", "netns", "exec", ns.srv().c_str(), VEK_DHCP_SERVE,
             ".254", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // udhcpc retries on its own; -n ends it when no lease came, -q after one.
  std::string out =
      Capture(fmt::format("ip netns exec {} busybox udhcpc -i vethc -n -q -f "
                          "-t 8 -T 1 -s /bin/true",
                          ns.cli()));
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_NE(out.find("lease of 10.77.0."), std::string::npos) << out;
  EXPECT_EQ(out.find("lease of 10.77.0.254 "), std::string::npos) << out;
}

}  // namespace
