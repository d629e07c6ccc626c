/*
 * Tests interface choice, reply building, detection and the threaded loops without a real network.
 * FakeNetwork gives the server one lasting in-memory socket for serving and a fresh one for each
 * probe, which can answer as another server. Handler tests call Handle directly and start no
 * threads; the loop tests call Run with short timings and wait on conditions for sent datagrams or
 * opened probes. The fixture owns the network and clock, so they outlive the server each test
 * creates.
 */
#include "internal/system/dhcp/dhcp_server.h"

#include <gtest/gtest.h>

#include <deque>

namespace vek::dhcp {
namespace {
using namespace std::chrono_literals;

uint32_t Ip(const char* s) { return *ParseIp(s); }

// An in-memory socket: the test pushes datagrams in and reads what was sent.
class FakeSocket final : public Socket {
 public:
  struct Sent {
    std::string data;
    uint32_t ip;
    uint16_t port;
  };
  // Called on Send; may push an answer (the probe's other server).
  std::function<void(FakeSocket&, const Sent&)> on_send;

  Status Send(std::string_view data, uint32_t ip, uint16_t port) override {
    Sent s{std::string(data), ip, port};
    std::function<void(FakeSocket&, const Sent&)> hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error(Code::kOperationFailed, "closed");
      sent_.push_back(s);
      // Copied under the lock but called after it is released: the hook calls Push, which locks
      // mu_ again and would deadlock here.
      hook = on_send;
    }
    // Receive and WaitSent wait on the same condition variable for different things, so all
    // waiters must be woken.
    cv_.notify_all();
    if (hook) hook(*this, s);
    return OkStatus();
  }
  Result<std::optional<Datagram>> Receive(std::chrono::milliseconds timeout,
                                          size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !inbox_.empty(); });
    // Closing wins over queued datagrams, so Stop ends the serving loop even when input is left.
    if (closed_)
      return Error(Code::kOperationFailed, "use of closed network connection");
    // An empty optional stands for a time-out, as distinct from an error; the serving loop goes on
    // after the one and reopens after the other.
    if (inbox_.empty()) return std::optional<Datagram>();
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    return std::optional<Datagram>(std::move(d));
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Push(std::string data) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(Datagram{std::move(data), 0, 68});
    }
    cv_.notify_all();
  }
  // Waits for the n-th sent datagram (a condition wait, not a sleep).
  std::optional<Sent> WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; }))
      return std::nullopt;
    // n counts from 1, and sent_ never shrinks, so datagrams sent before the call count too.
    return sent_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> inbox_;
  std::vector<Sent> sent_;
  bool closed_ = false;
};

class FakeNetwork final : public Network {
 public:
  std::vector<InterfaceAddress> interfaces;
  std::shared_ptr<FakeSocket> server_socket = std::make_shared<FakeSocket>();

  // Answers later probes with this server id (none: nobody answers).
  void SetOtherServer(std::optional<uint32_t> id) {
    std::lock_guard lock(mu_);
    other_server_ = id;
  }
  // Waits until `n` probes have been opened in all.
  bool WaitProbes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return probes_ >= n; });
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

  Result<std::vector<InterfaceAddress>> Interfaces() override {
    return interfaces;
  }
  Result<std::unique_ptr<Socket>> Open(const std::string&,
                                       uint16_t port) override {
    // The port tells the two uses apart: the server port is serving, and every other open counts
    // as a probe.
    if (port == kServerPort)
      return std::unique_ptr<Socket>(new Forward(server_socket));
    std::optional<uint32_t> other;
    {
      std::lock_guard lock(mu_);
      ++probes_;
      // Read under the same lock as the count, so a probe counted after SetOtherServer returns is
      // sure to use the new id.
      other = other_server_;
    }
    cv_.notify_all();
    auto s = std::make_unique<FakeSocket>();
    if (other) {
      uint32_t id = *other;
      // The offer is queued while the probe is still inside Send, so the Receive that follows
      // finds it without waiting. The id is captured by value because the hook outlives this call.
      s->on_send = [id](FakeSocket& self, const FakeSocket::Sent&) {
        Message offer;
        offer.op = 2;
        offer.SetType(MessageType::kOffer);
        offer.SetIpOption(opt::kServerId, id);
        self.Push(Serialize(offer));
      };
    }
    return std::unique_ptr<Socket>(std::move(s));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint32_t> other_server_;  // guarded by mu_
  int probes_ = 0;                        // guarded by mu_

  // Lets the test keep the server socket while the server owns a handle.
  struct Forward final : Socket {
    // Shares ownership, so destroying the server's handle leaves the FakeSocket and its record of
    // sent datagrams to the test. Close does pass through, and the FakeSocket then stays closed
    // for any later open.
    explicit Forward(std::shared_ptr<FakeSocket> s) : s(std::move(s)) {}
    Status Send(std::string_view d, uint32_t ip, uint16_t p) override {
      return s->Send(d, ip, p);
    }
    Result<std::optional<Datagram>> Receive(std::chrono::milliseconds t,
                                            size_t m) override {
      return s->Receive(t, m);
    }
    void Close() override { s->Close(); }
    std::shared_ptr<FakeSocket> s;
  };
};

const Mac kServerMac{0xee, 0, 0, 0, 0, 1};

class DhcpServerTest : public ::testing::Test {
 protected:
  // The loopback entry comes first, so a test that gets eth1 for ".254" also shows that entries
  // that do not match are passed over.
  void SetUp() override {
    net_.interfaces = {
        {"lo", {}, Ip("127.0.0.1"), Ip("255.0.0.0")},
        {"eth1", kServerMac, Ip("192.168.1.254"), Ip("255.255.255.0")}};
  }
  Message Request(MessageType t, Mac mac, uint32_t requested = 0) {
    Message m;
    m.xid = 42;
    m.SetClientMac(mac);
    m.SetType(t);
    // 0 leaves the option out altogether, which sends Handle to ciaddr.
    if (requested) m.SetIpOption(opt::kRequestedIp, requested);
    return m;
  }
  FakeNetwork net_;
  FakeClock clock_;
};

TEST_F(DhcpServerTest, ChoosesInterfaceBySuffixAndBuildsPool) {
  auto s = DhcpServer::New(".254", net_, clock_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->interface().name, "eth1");
  EXPECT_EQ(IpToString((*s)->pool().first()), "192.168.1.2");
  EXPECT_EQ(IpToString((*s)->pool().last()), "192.168.1.254");
  // .2 to .254 inclusive. The server's own .254 is counted here although it is never leased.
  EXPECT_EQ((*s)->pool().size(), 253u);
}

TEST_F(DhcpServerTest, AddressAndPoolErrors) {
  const struct {
    const char* text;
    InterfaceAddress iface;
    const char* message;
  } cases[] = {
      {"10.9.9.9",
       {"eth1", kServerMac, Ip("192.168.1.254"), Ip("255.255.255.0")},
       "must set dhcp server address"},
      {"",
       {"eth1", kServerMac, Ip("192.168.1.254"), Ip("255.255.255.0")},
       "must set dhcp server address"},
      {"10.0.0.10",
       {"eth1", kServerMac, Ip("10.0.0.10"), Ip("255.255.255.255")},
       "error in pool init: start ip larger than end ip"},
      {"10.0.0.254",
       {"eth1", kServerMac, Ip("10.0.0.254"), Ip("255.255.255.254")},
       "error in pool init: pool does not lie inside the network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    net_.interfaces = {c.iface};
    auto s = DhcpServer::New(c.text, net_, clock_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, Code::kInvalidConfiguration);
    EXPECT_EQ(s.error().message, c.message);
  }
  net_.interfaces = {
      {"eth1", kServerMac, Ip("10.0.0.5"), Ip("255.255.255.252")}};
  auto s30 = DhcpServer::New("10.0.0.5", net_, clock_);
  ASSERT_TRUE(s30);
  EXPECT_EQ(IpToString((*s30)->pool().first()), "10.0.0.6");
  EXPECT_EQ((*s30)->pool().size(), 1u);
}

TEST_F(DhcpServerTest, HandlerTable) {
  // The steps share one client and one pool, so their order matters: the NAK needs the lease from
  // the offer, and the release must come after everything that relies on it.
  auto s = std::move(*DhcpServer::New(".254", net_, clock_));
  const Mac c{2, 2, 2, 2, 2, 2};
  auto offer = s->Handle(Request(MessageType::kDiscover, c));
  ASSERT_TRUE(offer);
  const Message& o = offer->message;
  EXPECT_EQ(o.Type(), MessageType::kOffer);
  EXPECT_NE(o.yiaddr, Ip("192.168.1.254"));
  EXPECT_EQ(o.siaddr, Ip("192.168.1.254"));
  EXPECT_EQ(o.IpOption(opt::kSubnetMask), Ip("255.255.255.0"));
  EXPECT_EQ(o.IpOption(opt::kRouter), Ip("192.168.1.254"));
  EXPECT_EQ(o.IpOption(opt::kDns), Ip("192.168.1.254"));
  EXPECT_EQ(o.IpOption(opt::kServerId), Ip("192.168.1.254"));
  EXPECT_EQ(o.IpOption(opt::kLeaseTime), 3600u);
  EXPECT_EQ(o.xid, 42u);

  auto ack = s->Handle(Request(MessageType::kRequest, c, o.yiaddr));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message.Type(), MessageType::kAck);
  EXPECT_EQ(ack->message.yiaddr, o.yiaddr);

  // The offered address is random, so the test picks one that is sure to differ from it.
  uint32_t other =
      o.yiaddr == Ip("192.168.1.9") ? Ip("192.168.1.10") : Ip("192.168.1.9");
  auto nak = s->Handle(Request(MessageType::kRequest, c, other));
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->message.Type(), MessageType::kNak);
  EXPECT_EQ(nak->message.yiaddr, o.yiaddr);  // the held address
  EXPECT_EQ(nak->dest_ip, kBroadcast);

  EXPECT_EQ(s->Handle(Request(MessageType::kInform, c))->message.Type(),
            MessageType::kAck);
  // A release gets no reply; its effect shows only in the pool.
  EXPECT_FALSE(s->Handle(Request(MessageType::kRelease, c)));
  EXPECT_FALSE(s->pool().Holder(o.yiaddr));
  EXPECT_FALSE(s->Handle(Request(MessageType::kOffer, c)));  // not handled
  EXPECT_FALSE(
      s->Handle(Request(MessageType::kDiscover, kServerMac)));  // our own probe
}

TEST(DhcpReplyDestinationTest, Table) {
  const struct {
    const char* name;
    uint32_t giaddr, ciaddr;
    MessageType type;
    uint32_t ip;
    uint16_t port;
  } cases[] = {
      {"relay", Ip("10.1.0.1"), Ip("10.0.0.7"), MessageType::kAck,
       Ip("10.1.0.1"), 67},
      {"relay nak", Ip("10.1.0.1"), 0, MessageType::kNak, Ip("10.1.0.1"), 67},
      {"nak", 0, Ip("10.0.0.7"), MessageType::kNak, kBroadcast, 68},
      {"renewing client", 0, Ip("10.0.0.7"), MessageType::kAck, Ip("10.0.0.7"),
       68},
      {"new client", 0, 0, MessageType::kOffer, kBroadcast, 68},
  };
  // Rows with more than one field set fix the precedence: "relay" also carries a client address,
  // and "nak" shows that ciaddr is ignored for a NAK.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.giaddr = c.giaddr;
    m.ciaddr = c.ciaddr;
    auto [ip, port] = ReplyDestination(m, c.type);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST_F(DhcpServerTest, OneDetection) {
  const Timings fast{.probe_wait = 1ms};
  auto s = std::move(*DhcpServer::New(".254", net_, clock_, fast));
  // No hook is set on the probe's socket, so Receive runs into the 1 ms limit and the result is
  // false.
  EXPECT_FALSE(s->DetectOnce());  // nobody answers: time-out
  net_.SetOtherServer(Ip("192.168.1.1"));
  EXPECT_TRUE(s->DetectOnce());
  net_.SetOtherServer(
      Ip("192.168.1.254"));  // our own answer is not another server
  EXPECT_FALSE(s->DetectOnce());
}

TEST_F(DhcpServerTest, ServesOverSocketAndStopsOnFailOver) {
  const Timings fast{.retry = 50ms,
                     .detect_first = 1ms,
                     .detect_poll = 5ms,
                     .detect_every = 20ms,
                     .probe_wait = 20ms};
  auto s = std::move(*DhcpServer::New(".254", net_, clock_, fast));
  // Detection runs as well, but with no other server set its probes go unanswered and serving is
  // not held back.
  s->Run(true);
  const Mac c{3, 3, 3, 3, 3, 3};
  // The datagram stays queued in the shared socket, so it does not matter whether the serving
  // thread has opened it yet.
  net_.server_socket->Push(Serialize(Request(MessageType::kDiscover, c)));
  auto sent = net_.server_socket->WaitSent(1);
  ASSERT_TRUE(sent);
  // The request carries neither a relay nor a client address, so the offer is broadcast.
  EXPECT_EQ(sent->ip, kBroadcast);
  EXPECT_EQ(sent->port, 68);
  EXPECT_EQ(Parse(sent->data)->Type(), MessageType::kOffer);
  s->Stop();
  // Holds without a wait, because Stop joins the serving thread, which clears the flag before it
  // ends.
  EXPECT_FALSE(s->started());
}

TEST_F(DhcpServerTest, FailOverStandsDownAndResumes) {
  const Timings fast{.retry = 20ms,
                     .detect_first = 1ms,
                     .detect_poll = 1ms,
                     .detect_every = 1ms,
                     .probe_wait = 5ms};
  // Set before Run, so that the very first probe already meets the other server.
  net_.SetOtherServer(Ip("192.168.1.1"));
  auto s = std::move(*DhcpServer::New(".254", net_, clock_, fast));
  s->Run(true);
  // A probe opened after the next one has finished the detection before it.
  ASSERT_TRUE(net_.WaitProbes(2));
  ASSERT_TRUE(net_.WaitProbes(net_.probes() + 1));
  EXPECT_TRUE(s->fail_over());
  EXPECT_FALSE(s->Handle(Request(MessageType::kDiscover, Mac{4})));

  net_.SetOtherServer(std::nullopt);
  // Two more are needed. If 5 probes are open now, the 5th may still have seen the old server; the
  // 6th cannot, and the opening of the 7th shows that the 6th result is stored.
  ASSERT_TRUE(net_.WaitProbes(net_.probes() + 2));
  EXPECT_FALSE(s->fail_over());
  // The same request that got no answer during fail-over now gets one, with no restart in between.
  EXPECT_TRUE(s->Handle(Request(MessageType::kDiscover, Mac{4})));
  s->Stop();
}

}  // namespace
}  // namespace vek::dhcp
