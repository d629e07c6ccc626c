#include "common/testing/ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace vek::testing {
namespace {

int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  in >> low;
  return low;
}

// Whether a listener can take `port` on every address.
bool CanListen(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Whether another process could lock `port`'s byte of the shared file now:
// a second open file description stands for that process (its locks
// conflict with this process's as another process's would).
bool OthersCouldTake(int port) {
  const auto path =
      std::filesystem::temp_directory_path() / "vek-test-ports.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = port;
  fl.l_len = 1;
  const bool taken = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);  // gives the probe's lock back
  return taken;
}

TEST(ReservedPortsTest, PortsAreFreeReservedAndNeverHandedOutTwice) {
  if (EphemeralLow() < 11000)
    GTEST_SKIP() << "no room below the ephemeral range";
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    const int p = FreeLoopbackPort();
    ASSERT_NE(p, 0);
    EXPECT_LT(p, EphemeralLow()) << "a port of the ephemeral range";
    EXPECT_TRUE(seen.insert(p).second) << "port " << p << " handed out twice";
    EXPECT_TRUE(CanListen(p)) << p;
    EXPECT_FALSE(OthersCouldTake(p)) << "port " << p << " is not reserved";
  }
}

TEST(ReservedPortsTest, ConsecutivePortsAreReservedTogether) {
  if (EphemeralLow() < 11000)
    GTEST_SKIP() << "no room below the ephemeral range";
  const int first = ReservedPorts(3);
  ASSERT_NE(first, 0);
  for (int p = first; p < first + 3; ++p) {
    EXPECT_TRUE(CanListen(p)) << p;
    EXPECT_FALSE(OthersCouldTake(p)) << p;
  }
  // None of them is handed out again.
  for (int i = 0; i < 20; ++i) {
    const int p = FreeLoopbackPort();
    EXPECT_TRUE(p < first || p >= first + 3) << p;
  }
  EXPECT_EQ(ReservedPorts(0), 0);
}

}  // namespace
}  // namespace vek::testing
