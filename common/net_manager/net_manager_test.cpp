// The pool over real loopback sockets: UDP receivers and TCP listeners the
// test binds itself; a refused port is one the test bound and closed.
#include "common/net_manager/net_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vek::net {
namespace {

// A socket bound to 127.0.0.1 on a free port.
class Bound {
 public:
  // Port 0 in the zeroed address makes the system pick a free port, which getsockname then reads
  // back. A stream socket also listens, so a client's connect completes before the test calls
  // accept.
  explicit Bound(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
  }
  ~Bound() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 lets the destructor run after an explicit Close without closing the
    // descriptor twice.
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // One datagram within 5 s, with the sender's port; "" on time-out.
  std::string Receive(uint16_t* from_port = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // The limit makes a lost datagram fail the comparison in the test instead of hanging it.
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (from_port) *from_port = ntohs(from.sin_port);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(ParseAddressTest, Cases) {
  const struct {
    std::string network, remote, local;
    bool ok;
    // The expected BuildId result for accepted rows; refused rows leave it empty and check only
    // the error code.
    std::string id;
  } cases[] = {
      {"udp", "127.0.0.1:9000", "", true, "udp:127.0.0.1:9000"},
      {"udp", "127.0.0.1:9000", "127.0.0.1", true,
       "udp:127.0.0.1:9000:127.0.0.1:0"},
      {"udp", "127.0.0.1:9000", ":0", true, "udp:127.0.0.1:9000::0"},
      {"udp", "127.0.0.1:9000", ":7001", true, "udp:127.0.0.1:9000::7001"},
      {"tcp", "[::1]:80", "", true, "tcp:[::1]:80"},
      {"udp", "", "", false, ""},
      {"udp", "127.0.0.1:notaport", "", false, ""},
      {"udp", "127.0.0.1:70000", "", false, ""},
      {"udp", "[::1", "", false, ""},
      {"udp", "127.0.0.1", "", false, ""},
      {"udp", ":9000", "", false, ""},
      {"udp", "127.0.0.1:9000", "127.0.0.1:x", false, ""},
      {"ip", "127.0.0.1:9000", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.remote + " / " + c.local);
    auto r = ParseAddress(c.network, c.remote, c.local);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, Code::kInvalidParameter);
      continue;
    }
    EXPECT_EQ(BuildId(r->remote, r->local ? &*r->local : nullptr), c.id);
  }
}

TEST(ConnectManagerTest, GetReturnsOneConnectionPerPair) {
  CommonConnectManager pool;
  auto a = *ParseAddress("udp", "127.0.0.1:9000", "");
  auto b = *ParseAddress("udp", "127.0.0.1:9000", "127.0.0.1");
  // Parsing alone creates nothing in the pool. The first two calls share a key, while the local
  // address gives the third its own, hence two entries.
  auto c1 = pool.Get(a.remote, nullptr);
  auto c2 = pool.Get(a.remote, nullptr);
  auto c3 = pool.Get(b.remote, &*b.local);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c1, c3);
  EXPECT_EQ(pool.Size(), 2u);
  // A default NetAddress has length 0, so its id is empty and nothing is pooled.
  EXPECT_EQ(pool.Get(NetAddress{}, nullptr), nullptr);
}

TEST(NetConnTest, UdpSendsFromTheBoundLocalAddress) {
  Bound receiver(SOCK_DGRAM);
  Bound fixed(SOCK_DGRAM);
  const std::string fixed_addr = fixed.addr();
  const uint16_t fixed_port =
      static_cast<uint16_t>(std::stoi(fixed_addr.substr(10)));
  fixed.Close();  // its port is now free for the connection to bind
  CommonConnectManager pool;
  // Covers no local address, a local host with a port chosen by the system, and a fixed host and
  // port. Each gives a different pool key, so each round dials its own socket.
  for (const std::string local : {"", "127.0.0.1", fixed_addr.c_str()}) {
    SCOPED_TRACE(local);
    auto p = *ParseAddress("udp", receiver.addr(), local);
    auto conn = pool.Get(p.remote, p.local ? &*p.local : nullptr);
    // Zero takes the plain blocking connect and skips the send deadline.
    conn->SetTimeout(std::chrono::milliseconds(0));
    ASSERT_TRUE(conn->AsyncSend("hello " + local));
    uint16_t from = 0;
    EXPECT_EQ(receiver.Receive(&from), "hello " + local);
    EXPECT_NE(from, 0);
    // Only here is the sender's port known in advance; in the other rounds any non-zero port will
    // do.
    if (local == fixed_addr) {
      EXPECT_EQ(from, fixed_port);
    }
    EXPECT_GT(conn->LastActivity(), 0);
  }
}

TEST(NetConnTest, RefusedPortFailsALaterSendAndTheNextOneDialsAgain) {
  Bound gone(SOCK_DGRAM);
  const std::string addr = gone.addr();
  gone.Close();
  CommonConnectManager pool;
  auto p = *ParseAddress("udp", addr, "");
  auto conn = pool.Get(p.remote, nullptr);
  // The refusal comes back as an ICMP answer to an earlier datagram and is
  // reported on a later send.
  Status failed;
  // The refusal arrives at an unpredictable moment, so the loop sends until one call fails, with a
  // bound in case none does.
  for (int i = 0; i < 1000 && failed; ++i) failed = conn->AsyncSend("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kOperationFailed);
  // The failed send closed the socket but left the closed flag false, which is what allows another
  // dial.
  EXPECT_FALSE(conn->Dialled());
  EXPECT_FALSE(conn->Closed());
  // The new socket carries no pending error, so this first datagram goes out although nobody
  // listens on the port.
  EXPECT_TRUE(conn->AsyncSend("again"));
  EXPECT_TRUE(conn->Dialled());
}

TEST(NetConnTest, ClosedByThePoolRefusesLaterSends) {
  Bound receiver(SOCK_DGRAM);
  CommonConnectManager pool;
  auto p = *ParseAddress("udp", receiver.addr(), "");
  auto conn = pool.Get(p.remote, nullptr);
  ASSERT_TRUE(conn->AsyncSend("one"));
  pool.Close(conn);
  EXPECT_EQ(pool.Size(), 0u);
  // The test's own pointer keeps the object alive after the pool has dropped it, so its state can
  // still be read.
  EXPECT_TRUE(conn->Closed());
  auto st = conn->AsyncSend("two");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "connection closed");
  pool.Close(conn);  // no longer pooled: nothing happens
  // The old entry is gone, so the same pair gets a fresh connection rather than the closed one.
  EXPECT_NE(pool.Get(p.remote, nullptr), conn);
}

TEST(NetConnTest, TcpDialsWithTimeOutAndReportsARefusedDial) {
  Bound listener(SOCK_STREAM);
  CommonConnectManager pool;
  auto p = *ParseAddress("tcp", listener.addr(), "");
  auto conn = pool.Get(p.remote, nullptr);  // 5 s dial time-out and deadline
  ASSERT_TRUE(conn->AsyncSend("abc"));
  // The handshake was completed by the listening socket's queue, so accepting after the send still
  // finds the connection and its 3 bytes.
  const int peer = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[8] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 3);
  ::close(peer);

  // Binding and then closing yields a port that very likely has no listener, so the dial is
  // refused.
  Bound gone(SOCK_STREAM);
  const std::string addr = gone.addr();
  gone.Close();
  auto refused = *ParseAddress("tcp", addr, "");
  // The two values exercise both ways of connecting: blocking for 0, and non-blocking with a limit
  // for 500 ms.
  for (auto t :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(500)}) {
    // A failed dial does not remove the pool entry, so both rounds use the same connection, and
    // the second shows that it tries again.
    auto c = pool.Get(refused.remote, nullptr);
    c->SetTimeout(t);
    auto st = c->AsyncSend("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "invalid connection");
  }
}

}  // namespace
}  // namespace vek::net
