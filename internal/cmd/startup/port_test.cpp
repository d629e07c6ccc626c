/*
 * Tests the port choice at two levels. The search order is checked with a fake try_listen that
 * records its calls, so no sockets are involved, while TryListen itself is run against real
 * sockets on ports picked by the kernel. The remaining test covers the precedence of the preferred
 * port and the index URL.
 */
#include "internal/cmd/startup/port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace vek::startup {
namespace {

// With count 3 each range has four candidates, so blocking 8080 to 8083 moves the result to 18080,
// and blocking all eight gives 0.
TEST(PortTest, SearchOrderAndFallback) {
  const struct {
    const char* name;
    std::set<int> busy;
    int want;
  } cases[] = {
      {"first free", {}, 8080},
      {"next free", {8080}, 8081},
      {"far range", {8080, 8081, 8082, 8083}, 18080},
      {"none", {8080, 8081, 8082, 8083, 18080, 18081, 18082, 18083}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> tried;
    int got = FindAvailablePort(8080, 3, [&](int p) -> Status {
      tried.push_back(p);
      if (c.busy.contains(p)) return Error(Code::kOperationFailed, "busy");
      return OkStatus();
    });
    EXPECT_EQ(got, c.want);
  }
  // With every candidate refused, the recorded calls show the complete order of the search, not
  // just its result.
  std::vector<int> tried;
  FindAvailablePort(8080, 3, [&](int p) -> Status {
    tried.push_back(p);
    return Error(Code::kOperationFailed, "busy");
  });
  EXPECT_EQ(tried, (std::vector<int>{8080, 8081, 8082, 8083, 18080, 18081,
                                     18082, 18083}));
}

TEST(PortTest, RealListenerAndRange) {
  // A port held by a listener of ours is busy; candidates past 65535 fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel assigns a free one at bind; getsockname reads it back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int held = ntohs(a.sin_port);
  EXPECT_FALSE(TryListen(held));
  ::close(fd);
  EXPECT_FALSE(TryListen(70000));
  EXPECT_FALSE(TryListen(0));
}

TEST(PortTest, TimeWaitOfAnEarlierRunLeavesThePortFree) {
  // The server side closes first, so its end of each connection (on the
  // listening port) stays in TIME_WAIT after the listener is gone.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Linux shares a port between sockets only if both set this option, so the listener needs it as
  // well as the probe.
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // The wildcard address was for binding; the clients connect over loopback to the same port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel queues the connection in the
    // listener's backlog. That lets one thread play both sides.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    ::close(s);
    char b;
    ASSERT_EQ(::read(c, &b, 1), 0);  // the server's FIN has arrived
    ::close(c);
  }
  EXPECT_FALSE(TryListen(port));  // busy while still listening...
  ::close(lfd);
  Status st = TryListen(port);  // ...free once only TIME_WAIT remains
  EXPECT_TRUE(st) << st.error().ToString();
}

TEST(PortTest, PreferredPort) {
  EXPECT_EQ(PreferredPort(9000, 7000), 9000);
  EXPECT_EQ(PreferredPort(0, 7000), 7000);
  // Both values are out of range, so the default applies.
  EXPECT_EQ(PreferredPort(-1, 70000), 8080);
  EXPECT_EQ(PreferredPort(0, 0), 8080);
  // The clock holds milliseconds; the URL carries whole seconds, so the trailing 456 is dropped.
  FakeClock clock(1'700'000'123'456);
  EXPECT_EQ(BuildIndexUrl(8081, clock), "http://localhost:8081?_t=1700000123");
}

}  // namespace
}  // namespace vek::startup
