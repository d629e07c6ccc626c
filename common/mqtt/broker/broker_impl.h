// Internals of the broker shared by its translation units. Everything here
// runs on the broker's I/O thread only and is therefore unsynchronised.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mqtt/broker/broker.h"
#include "common/mqtt/broker/packet.h"
#include "common/mqtt/broker/subscription_tree.h"
#include "common/timer/clock_timer.h"

namespace vek::mqtt {

namespace asio = boost::asio;
using Bytes = std::shared_ptr<const std::string>;

class Connection;

// What survives a connection: its subscriptions and the QoS 2 packet ids
// received but not yet released. Lives in Broker::Impl::sessions_.
struct Session {
  std::string client_id;
  bool clean = true;
  Connection* conn = nullptr;              // the attached connection, if any
  std::map<std::string, uint8_t> filters;  // filter -> granted QoS
  std::set<uint16_t> pending_qos2;         // ids awaiting PUBREL
};

struct Will {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// One client connection: reads packets, keeps its ordered output queue and
// its keep-alive timer. Owned by Broker::Impl::connections_ and by its own
// pending asynchronous operations.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Broker::Impl& broker, asio::ip::tcp::socket socket);

  void Start();
  // Queues a whole packet (`droppable` marks a delivered PUBLISH). A packet
  // that would take the queue past the cap is refused (returns false) and
  // the connection closed on the next turn of the I/O thread. Above the
  // high-water mark the connection whose packet is being handled stops being
  // read until this queue drains.
  bool Send(Bytes packet, bool droppable);
  // Closes the socket; publishes the will unless `discard_will`.
  void Close(bool discard_will, std::string_view reason);
  // Sends what is queued, then closes without a will-less exit (used after a
  // refusing CONNACK).
  void CloseAfterFlush();

  Session* session() const { return session_; }
  void set_session(Session* s) { session_ = s; }
  void set_will(std::optional<Will> w) { will_ = std::move(w); }
  void set_keep_alive(uint16_t sec) { keep_alive_sec_ = sec; }
  bool closed() const { return closed_; }
  const std::string& peer() const { return peer_; }

 private:
  // Resizes the receive buffer within the broker's receive budget; closes
  // the connection and returns false when growing would exceed it.
  bool ResizeBuffer(size_t size);
  void ReadMore();
  void OnRead(boost::system::error_code ec, size_t n);
  // Handles every complete packet in the buffer; false when the connection
  // was closed meanwhile.
  bool ProcessBuffer();
  void HandlePacket(const FixedHeader& h, std::span<const uint8_t> body);
  void ProtocolError(const Error& e);
  void StartWrite();
  void OnWritten();
  void ArmTimer();
  // Back-pressure: `reader` is not read until this queue is below the
  // low-water mark (or this connection closes).
  void AddWaiter(Connection* reader);
  void ReleaseWaiters();
  // Reads again once nothing holds this connection back.
  void Resume();
  // Closes a client that does not read its output.
  void CloseSlow(std::string_view why);

  Broker::Impl& broker_;
  asio::ip::tcp::socket socket_;
  ClockTimer timer_;  // connect and keep-alive time-outs
  std::string peer_;
  Session* session_ = nullptr;
  std::optional<Will> will_;
  uint16_t keep_alive_sec_ = 0;
  bool connected_ = false;  // CONNECT accepted
  bool closed_ = false;
  bool close_after_flush_ = false;
  Clock::Monotonic last_packet_;

  // Received bytes in [in_begin_, in_end_); while open, in_.size() is this
  // connection's share of the broker's receive budget.
  std::vector<uint8_t> in_;
  size_t in_begin_ = 0, in_end_ = 0;
  size_t need_ = 0;  // size of the incomplete packet at in_begin_, if known

  struct Queued {
    Bytes bytes;
    bool droppable;
  };
  std::deque<Queued> out_;
  size_t out_bytes_ = 0;
  size_t writing_count_ = 0;  // front entries handed to the socket
  std::string write_buf_;     // small packets gathered into one write

  // Back-pressure. stalled_ is set when the queue passes the high-water
  // mark and cleared below the low-water mark; stall_timer_ runs meanwhile.
  bool stalled_ = false;
  bool over_cap_ = false;  // to be closed; queues nothing more
  ClockTimer stall_timer_;
  std::vector<std::shared_ptr<Connection>> waiters_;  // readers held back
  size_t blocked_on_ = 0;     // queues this connection waits for
  bool read_paused_ = false;  // no read pending because blocked_on_ > 0
};

class Broker::Impl {
 public:
  Impl(std::string host, uint16_t port, BrokerLimits limits,
       const Clock& clock);

  Status Start();
  void Stop();
  uint16_t port() const { return bound_port_; }

  // Runs `fn` on the I/O thread and waits for it (directly when the thread
  // is not running). Never call it from the I/O thread.
  template <typename Fn>
  auto RunOnIo(Fn fn) -> decltype(fn());

  // --- used by Connection, on the I/O thread ---
  const BrokerLimits& limits() const { return limits_; }
  const Clock& clock() const { return clock_; }
  void OnConnect(Connection* conn, ConnectPacket&& p);
  void OnPublish(Connection* conn, const PublishPacket& p);
  void OnSubscribe(Connection* conn, const SubscribePacket& p);
  void OnUnsubscribe(Connection* conn, const UnsubscribePacket& p);
  // Called once per connection when it closes.
  void OnClosed(Connection* conn, std::optional<Will> will);
  void Route(std::string_view topic, std::string_view payload, bool retain);
  // The receive budget shared by all connections: false (and nothing taken)
  // when `bytes` more would exceed limits().max_receive_bytes.
  bool ReserveReceive(size_t bytes);
  void ReleaseReceive(size_t bytes);
  // The connection whose packet is being handled, if any: the one that
  // back-pressure holds back when a queue fills.
  Connection* handling() const { return handling_; }
  void set_handling(Connection* c) { handling_ = c; }

  std::atomic<uint64_t> connections_accepted{0};
  std::atomic<uint64_t> protocol_errors{0};
  std::atomic<uint64_t> keep_alive_expired{0};
  std::atomic<uint64_t> messages_dropped{0};
  std::atomic<uint64_t> messages_routed{0};
  std::atomic<uint64_t> receive_budget_closed{0};
  // Written on the I/O thread only; atomic so that Stats can read it.
  std::atomic<size_t> receive_buffered{0};
  std::atomic<uint64_t> slow_closed{0};
  std::atomic<size_t> reads_paused{0};
  std::atomic<size_t> queued_bytes{0};

 private:
  friend class Broker;
  void Accept();
  std::string NewClientId();

  std::string host_;
  uint16_t port_;
  BrokerLimits limits_;
  const Clock& clock_;
  uint16_t bound_port_ = 0;
  bool started_ = false;
  bool stopped_ = false;

  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_backoff_{io_};
  std::thread thread_;

  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  SubscriptionTree<Session> tree_;
  std::map<std::string, std::string, std::less<>>
      retained_;  // topic -> payload
  uint64_t next_client_number_ = 0;
  std::vector<Session*> match_scratch_;
  Connection* handling_ = nullptr;
};

}  // namespace vek::mqtt
