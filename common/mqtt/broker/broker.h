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
// of them past `max_receive_bytes` is closed. A subscriber whose unsent
// output exceeds `max_queued_bytes` loses the messages that do not fit
// (counted in Stats and logged).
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
  // Cap on the bytes waiting to be written to one client. A message that
  // would overflow it is dropped; a message always goes when the queue is
  // empty, so one large message is never refused for its size alone.
  size_t max_queued_bytes = 64u << 20;
  // Time a new connection has to send its CONNECT.
  std::chrono::milliseconds connect_timeout{10'000};
};

struct BrokerStats {
  uint64_t connections_accepted = 0;
  uint64_t protocol_errors = 0;     // connections closed for a malformed packet
  uint64_t keep_alive_expired = 0;  // connections closed for silence
  uint64_t messages_dropped = 0;    // deliveries lost to a full output queue
  uint64_t messages_routed = 0;     // PUBLISH packets (and wills) routed
  uint64_t receive_budget_closed = 0;  // connections closed over the budget
  size_t receive_buffered = 0;         // bytes now held by receive buffers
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
  // kMaxPacketSizeLimit or a zero max_receive_bytes, and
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
