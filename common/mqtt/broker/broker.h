// An MQTT 3.1.1 broker (3.1 clients accepted) that runs inside the process on
// one I/O thread of its own.
//
// What it speaks: anonymous clients over plain TCP; every subscription is
// granted QoS 0, so nothing is ever queued for an offline client; inbound
// QoS 1 and 2 are acknowledged and routed exactly once; retained messages;
// wills published on every close but DISCONNECT; persistent sessions (clean
// session off) keep their subscriptions in memory until the process ends.
//
// Memory is bounded per connection and in total: a CONNECT larger than
// kMaxConnectSize or another packet larger than `max_packet_size` closes its
// connection as soon as its fixed header arrives; receive buffers grow only
// as bytes arrive, and a connection whose buffer would take the sum of all
// of them past `max_receive_bytes` is closed.
//
// Overload is met with back-pressure, not loss: a connection whose packet
// left a recipient (a subscriber, or itself for its acknowledgements) with
// more than `high_water_bytes` of unsent output is not read again until
// every such recipient is back under `low_water_bytes`, so TCP slows the
// sender. A recipient that stays above the high-water mark for longer than
// `stall_grace`, or whose output would pass `max_queued_bytes`, is
// disconnected like any lost connection (will published); the messages
// still queued for it are the only ones ever dropped.
//
// Thread safety: every public member may be called from any thread except
// the broker's own I/O thread (they wait for it). All broker state lives on
// the I/O thread, so no lock is ever held while touching the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/error.h"

namespace vek::mqtt {

// Largest accepted CONNECT, fixed header excluded (ids, will and the rest
// are small; a larger one is a peer to be rid of).
inline constexpr uint32_t kMaxConnectSize = 64 * 1024;

struct BrokerLimits {
  // Largest accepted packet other than CONNECT, fixed header excluded:
  // 1 .. kMaxPacketSizeLimit (the largest length MQTT can express).
  uint32_t max_packet_size = 1u << 20;
  // Sum of the receive buffers of all connections.
  size_t max_receive_bytes = 256u << 20;
  // Unsent output of one client above which the senders feeding it are no
  // longer read, and below which they are read again.
  size_t high_water_bytes = 1u << 20;
  size_t low_water_bytes = 256u << 10;
  // Hard cap on the unsent output of one client: a packet that would take
  // it past the cap disconnects the client instead. A packet always goes
  // when the queue is empty, so one large message is never refused for its
  // size alone.
  size_t max_queued_bytes = 16u << 20;
  // Longest time a client may stay above the high-water mark.
  std::chrono::milliseconds stall_grace{10'000};
  // Time a new connection has to send its CONNECT.
  std::chrono::milliseconds connect_timeout{10'000};
};

struct BrokerStats {
  uint64_t connections_accepted = 0;
  uint64_t protocol_errors = 0;     // connections closed for a malformed packet
  uint64_t keep_alive_expired = 0;  // connections closed for silence
  uint64_t messages_dropped = 0;    // deliveries lost with a slow client
  uint64_t messages_routed = 0;     // PUBLISH packets (and wills) routed
  uint64_t receive_budget_closed = 0;  // connections closed over the budget
  size_t receive_buffered = 0;         // bytes now held by receive buffers
  uint64_t slow_closed = 0;  // clients closed for not reading their output
  size_t reads_paused = 0;   // connections now not read (back-pressure)
  size_t queued_bytes = 0;   // unsent output of all connections
};

inline constexpr uint32_t kMaxPacketSizeLimit = 268'435'455;

class Broker {
 public:
  // `host` is an IPv4 or IPv6 literal; `port` 0 picks a free port (tests).
  // The connect and keep-alive time-outs are measured on `clock`, which must
  // outlive the broker.
  Broker(std::string host, uint16_t port, BrokerLimits limits = {},
         const Clock& clock = DefaultClock());
  ~Broker();  // Stops the broker if it runs.
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Binds and listens synchronously, then serves on the I/O thread. Fails
  // with kInvalidParameter for a host that is not an address literal, with
  // kInvalidConfiguration for a max_packet_size outside 1 ..
  // kMaxPacketSizeLimit, a zero max_receive_bytes, or water marks that do
  // not satisfy low_water_bytes < high_water_bytes <= max_queued_bytes, and
  // with kOperationFailed when the address cannot be bound (the cause holds
  // the system's reason). Calling it twice is a programming error.
  Status Start();

  // The port actually bound (meaningful after a successful Start).
  uint16_t port() const;

  // Closes every connection (without wills) and joins the I/O thread.
  // Idempotent. Production never stops the broker; tests do.
  void Stop();

  // Test hooks.
  std::vector<std::string> ConnectedClientIds();
  // True when a session (connected or stored) exists for `client_id`.
  bool HasSession(const std::string& client_id);
  // The topic filters of `client_id`'s session, sorted; empty when none.
  std::vector<std::string> Filters(const std::string& client_id);
  BrokerStats Stats();

  // The implementation, defined in broker_impl.h; not for callers.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::mqtt
