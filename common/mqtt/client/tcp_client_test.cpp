// The own TCP transport against a broker the test plays by hand: packet
// boundaries anywhere in the byte stream, the QoS handshakes, and brokers
// that misbehave.
#include "common/mqtt/client/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/broker/packet.h"
#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/test_support.h"

namespace vek::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

// A broker played by the test: one connection at a time on 127.0.0.1, read
// packet by packet and written to as the test says. Every wait has a
// deadline.
class ScriptedBroker {
 public:
  ScriptedBroker() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedBroker() {
    Drop();
    ::close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection (closing the current one).
  bool Accept(std::chrono::milliseconds timeout = 10s) {
    Drop();
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }
  // Accepts and answers the CONNECT with `return_code`; the CONNECT's
  // bytes, or "" when none came.
  std::string AcceptConnect(uint8_t return_code = 0) {
    if (!Accept()) return "";
    auto connect = ReadPacket();
    if (!connect) return "";
    Send(EncodeConnack(false, return_code));
    return *connect;
  }

  // One whole packet, fixed header included; nullopt on EOF or time-out.
  std::optional<std::string> ReadPacket(
      std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      FixedHeader h;
      const auto data =
          std::span(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size());
      if (ParseFixedHeader(data, &h) == HeaderStatus::kOk &&
          buf_.size() >= h.header_size + size_t{h.remaining_length}) {
        const size_t n = h.header_size + size_t{h.remaining_length};
        std::string packet = buf_.substr(0, n);
        buf_.erase(0, n);
        return packet;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  // True when the client closed the connection before `timeout`.
  bool WaitClosedByClient(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return eof_;
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n =
          ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Sends `bytes` in pieces of `piece` bytes, each in a write of its own
  // once the client has read the one before, so that it reads them apart.
  void SendInPieces(std::string_view bytes, size_t piece) {
    const int client = ClientFd();
    ASSERT_GE(client, 0) << "the client's socket is not in this process";
    for (size_t i = 0; i < bytes.size(); i += piece) {
      Send(bytes.substr(i, piece));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int unread = 0;
      while (::ioctl(client, FIONREAD, &unread) == 0 && unread > 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }
  void Drop() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    buf_.clear();
    eof_ = false;
  }

 private:
  // The client's end of the current connection: the socket of this process
  // whose own address is the connection's peer and whose peer is us; -1
  // when there is none.
  int ClientFd() const {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(conn_fd_, reinterpret_cast<sockaddr*>(&local), &len) !=
        0) {
      return -1;
    }
    len = sizeof peer;
    if (::getpeername(conn_fd_, reinterpret_cast<sockaddr*>(&peer), &len) !=
        0) {
      return -1;
    }
    auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
      return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    };
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      const std::string name = e.path().filename().string();
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec !=
              std::errc() ||
          fd == conn_fd_) {
        continue;
      }
      sockaddr_in mine{}, theirs{};
      socklen_t n = sizeof mine;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 ||
          n != sizeof mine || !same(mine, peer)) {
        continue;
      }
      n = sizeof theirs;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &n) == 0 &&
          same(theirs, local)) {
        return fd;
      }
    }
    return -1;
  }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (conn_fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[4096];
    const ssize_t n = ::recv(conn_fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
  bool eof_ = false;
};

uint8_t TypeOf(const std::string& packet) {
  return static_cast<uint8_t>(packet[0]) >> 4;
}
// The packet id of a SUBSCRIBE, UNSUBSCRIBE or acknowledgement (right after
// a one-byte remaining length).
uint16_t IdAfterHeader(const std::string& packet) {
  return static_cast<uint16_t>(static_cast<uint8_t>(packet[2]) << 8 |
                               static_cast<uint8_t>(packet[3]));
}

class TcpClientTest : public ::testing::Test {
 protected:
  void TearDown() override { client_.Close(); }
  // Connects the client and subscribes `filter` (answered with `code`).
  Status ConnectAndSubscribe(const std::string& filter, uint8_t code = 0) {
    client_ = NewClientV3(events_.Config(broker_.address(), "scripted"));
    const std::string connect = broker_.AcceptConnect();
    if (connect.empty() || !events_.WaitConnects(1)) {
      return Error(Code::kOperationFailed, "no connection");
    }
    auto sub = std::async(std::launch::async, [&] {
      return client_.Subscribe(filter, 0, events_.Collect());
    });
    auto packet = broker_.ReadPacket();
    if (!packet || TypeOf(*packet) != 8) {
      return Error(Code::kOperationFailed, "no subscribe");
    }
    const uint8_t codes[] = {code};
    broker_.Send(EncodeSuback(IdAfterHeader(*packet), codes));
    return sub.get();
  }

  ScriptedBroker broker_;  // outlives the client
  Probe events_;
  Client client_;
};

TEST(TcpBrokerAddressTest, PlainTcpAddressesOnly) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"127.0.0.1:1885", "127.0.0.1", "1885"},
      {"tcp://broker.local:1", "broker.local", "1"},
      {"mqtt://[::1]:65535", "::1", "65535"},
      {"[::1]", "::1", "1883"},
      {"localhost", "localhost", "1883"},
      {"tcp://", nullptr, nullptr},
      {"h:0", nullptr, nullptr},
      {"h:65536", nullptr, nullptr},
      {"h:12x", nullptr, nullptr},
      {"h:", nullptr, nullptr},
      {"::1:1883", nullptr, nullptr},
      {"[::1", nullptr, nullptr},
      {"[::1]x", nullptr, nullptr},
      {"user:secret@h:1", nullptr, nullptr},
      {"tcp://h:1/path", nullptr, nullptr},
      {"ssl://h:8883", nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto hp = detail::ParseBrokerAddress(k.text);
    if (!k.host) {
      EXPECT_FALSE(hp.has_value());
      continue;
    }
    ASSERT_TRUE(hp.has_value());
    EXPECT_EQ(hp->host, k.host);
    EXPECT_EQ(hp->port, k.port);
  }
  ConnectConfig cfg;
  cfg.Address = "127.0.0.1:1885";
  EXPECT_TRUE(detail::UsesOwnTransport(cfg));
  cfg.TlsConfig = TlsSettings{};
  EXPECT_FALSE(detail::UsesOwnTransport(cfg));
  for (const char* other :
       {"ssl://h:1", "tls://h:1", "ws://h:1", "wss://h:1"}) {
    cfg = ConnectConfig{};
    cfg.Address = other;
    EXPECT_FALSE(detail::UsesOwnTransport(cfg)) << other;
  }
}

TEST_F(TcpClientTest, ReadsOnAThreadThatDoesNotPreemptWhenWoken) {
  const int before = vek::testing::BatchThreadCount();
  ASSERT_TRUE(ConnectAndSubscribe("t/#"));
  // The connection's reading thread; the delivery thread stays as it was.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return vek::testing::BatchThreadCount() - before == 1;
  })) << vek::testing::BatchThreadCount() - before;
}

TEST_F(TcpClientTest, PacketsMayArriveInAnyPieces) {
  ASSERT_TRUE(ConnectAndSubscribe("t/#"));
  // Two hundred messages in one write, one split at every byte, and one of
  // 200 kB (larger than a read) in pieces of 1,000 bytes.
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    burst +=
        EncodePublish("t/" + std::to_string(i % 7), std::to_string(i), false);
  }
  broker_.Send(burst);
  broker_.SendInPieces(EncodePublish("t/x", "split", false), 1);
  const std::string large(200'000, 'L');
  broker_.SendInPieces(EncodePublish("t/x", large, false), 1000);
  ASSERT_TRUE(events_.WaitMessages(202));
  std::lock_guard lock(events_.signal.mu());
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(events_.messages[i], std::to_string(i));
  EXPECT_EQ(events_.messages[200], "split");
  EXPECT_EQ(events_.messages[201], large);
}

TEST_F(TcpClientTest, ConnectPacketCarriesTheIdAndTheSessionFlag) {
  client_ = NewClientV3(events_.Config(broker_.address(), "scripted"));
  const std::string connect = broker_.AcceptConnect();
  ASSERT_FALSE(connect.empty());
  EXPECT_EQ(TypeOf(connect), 1);
  // Protocol "MQTT" level 4; a client id keeps the session (no clean flag).
  EXPECT_EQ(connect.substr(2, 7), std::string("\0\4MQTT\4", 7));
  EXPECT_EQ(connect[9], 0x00);
  EXPECT_NE(connect.find("scripted"), std::string::npos);
  ASSERT_TRUE(events_.WaitConnects(1));
  EXPECT_TRUE(client_.IsConnected());
}

TEST_F(TcpClientTest, QosHandshakesOfBothDirections) {
  ASSERT_TRUE(ConnectAndSubscribe("q"));
  // Received QoS 1: acknowledged. Received QoS 2, repeated before its
  // release: delivered once, each copy answered with PUBREC; the release
  // answered with PUBCOMP.
  broker_.Send(EncodeQosPublish("q", "one", 1, false, 7));
  broker_.Send(EncodeQosPublish("q", "two", 2, false, 9));
  broker_.Send(EncodeQosPublish("q", "two", 2, false, 9));
  EXPECT_EQ(broker_.ReadPacket(), EncodeAck(PacketType::kPuback, 7));
  EXPECT_EQ(broker_.ReadPacket(), EncodeAck(PacketType::kPubrec, 9));
  EXPECT_EQ(broker_.ReadPacket(), EncodeAck(PacketType::kPubrec, 9));
  broker_.Send(EncodeAck(PacketType::kPubrel, 9));
  EXPECT_EQ(broker_.ReadPacket(), EncodeAck(PacketType::kPubcomp, 9));
  broker_.Send(EncodePublish("q", "end", false));
  ASSERT_TRUE(events_.WaitMessages(3));
  {
    std::lock_guard lock(events_.signal.mu());
    EXPECT_EQ(events_.messages,
              (std::vector<std::string>{"one", "two", "end"}));
  }

  // Sent QoS 1 completes on PUBACK; QoS 2 on PUBCOMP after PUBREC and
  // PUBREL.
  ASSERT_TRUE(client_.PublishAsync("q", 1, false, "a"));
  auto p1 = broker_.ReadPacket();
  ASSERT_TRUE(p1);
  EXPECT_EQ(static_cast<uint8_t>((*p1)[0]), 0x32);
  const uint16_t id1 = static_cast<uint16_t>(
      static_cast<uint8_t>((*p1)[5]) << 8 | static_cast<uint8_t>((*p1)[6]));
  EXPECT_EQ(client_.Publishes().in_flight, 1u);
  broker_.Send(EncodeAck(PacketType::kPuback, id1));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return client_.Publishes().completed == 1; }));

  ASSERT_TRUE(client_.PublishAsync("q", 2, false, "b"));
  auto p2 = broker_.ReadPacket();
  ASSERT_TRUE(p2);
  EXPECT_EQ(static_cast<uint8_t>((*p2)[0]), 0x34);
  const uint16_t id2 = static_cast<uint16_t>(
      static_cast<uint8_t>((*p2)[5]) << 8 | static_cast<uint8_t>((*p2)[6]));
  broker_.Send(EncodeAck(PacketType::kPubrec, id2));
  EXPECT_EQ(broker_.ReadPacket(), EncodeAck(PacketType::kPubrel, id2));
  EXPECT_EQ(client_.Publishes().completed, 1u);
  broker_.Send(EncodeAck(PacketType::kPubcomp, id2));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return client_.Publishes().completed == 2; }));
  EXPECT_EQ(client_.Publishes().failed, 0u);
}

TEST_F(TcpClientTest, RefusedSubscriptionRoutesNothing) {
  Status st = ConnectAndSubscribe("r", 0x80);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  broker_.Send(EncodePublish("r", "unwanted", false));
  // Unsubscribing is answered by id as well.
  auto unsub = std::async(std::launch::async,
                          [&] { return client_.Unsubscribe("other"); });
  auto packet = broker_.ReadPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(TypeOf(*packet), 10);
  broker_.Send(EncodeAck(PacketType::kUnsuback, IdAfterHeader(*packet)));
  EXPECT_TRUE(unsub.get());
  std::lock_guard lock(events_.signal.mu());
  EXPECT_TRUE(events_.messages.empty());
}

TEST_F(TcpClientTest, MisbehavingBrokerLosesTheConnection) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // A length of 200 MiB is refused from its header alone.
      {"packet too large", std::string("\x30\x80\x80\x80\x64", 5)},
      {"length of five bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6)},
      {"subscribe from the broker", std::string("\x82\x02\x00\x01", 4)},
      {"second connack", EncodeConnack(false, 0)},
      {"bad flags on puback", std::string("\x41\x02\x00\x01", 4)},
      {"publish with QoS 3", std::string("\x36\x03\x00\x01t", 5)},
  };
  client_ = NewClientV3(events_.Config(broker_.address(), "scripted"));
  int losses = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Reconnections wait 1 s of the system clock: accepting takes that long.
    ASSERT_FALSE(broker_.AcceptConnect().empty());
    ASSERT_TRUE(events_.WaitConnects(losses + 1));
    broker_.Send(k.bytes);
    EXPECT_TRUE(broker_.WaitClosedByClient());
    ++losses;
    ASSERT_TRUE(
        events_.signal.WaitFor([&] { return events_.losses == losses; }));
    EXPECT_FALSE(client_.IsConnected());
  }
}

TEST_F(TcpClientTest, RefusedConnectionAndCloseWhileWaitingForTheAnswer) {
  ConnectConfig cfg = events_.Config(broker_.address(), "scripted");
  client_ = NewClientV3(cfg);
  // Refused (bad client id): no connection, and the client hangs up.
  ASSERT_FALSE(broker_.AcceptConnect(2).empty());
  EXPECT_TRUE(broker_.WaitClosedByClient());
  EXPECT_FALSE(client_.IsConnected());
  client_.Close();

  // A broker that never answers: Close ends the attempt at once, not after
  // the connect time-out of 30 s.
  client_ = NewClientV3(cfg);
  ASSERT_TRUE(broker_.Accept());
  ASSERT_TRUE(broker_.ReadPacket());
  auto closed = std::async(std::launch::async, [&] { client_.Close(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(broker_.WaitClosedByClient());
  std::lock_guard lock(events_.signal.mu());
  EXPECT_EQ(events_.connects, 0);
}

TEST_F(TcpClientTest, OutputForABrokerThatDoesNotReadIsBounded) {
  // The broker reads nothing after the CONNECT: once the socket's buffers
  // are full the client keeps at most kMaxUnsent bytes and then refuses
  // publishes.
  client_ = NewClientV3(events_.Config(broker_.address(), "scripted"),
                        ClientLimits{.max_publishes_in_flight = 100'000});
  ASSERT_FALSE(broker_.AcceptConnect().empty());
  ASSERT_TRUE(events_.WaitConnects(1));
  const std::string payload(64 << 10, 'p');
  Status st = OkStatus();
  size_t sent = 0;
  while (st && sent < 4 * detail::kMaxUnsent / payload.size()) {
    st = client_.PublishAsync("x", 0, false, payload);
    ++sent;
  }
  ASSERT_FALSE(st) << "every publish of " << sent << " was taken";
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_GE(sent * payload.size(), detail::kMaxUnsent / 2);
  EXPECT_TRUE(client_.IsConnected());
}

}  // namespace
}  // namespace vek::mqtt
