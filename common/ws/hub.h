// The websocket hub: the connected browsers, a bounded queue per client and
// the broadcast operations used by the producers (positions, device events,
// acknowledgements, the ping).
//
// Each client is served on its connection's strand: one write in flight at a
// time, carrying every frame queued since the last one (up to a batch), in
// the order and by the stale rules of FrameQueue; a broadcast's text is
// shared by all clients, never copied per client. After the handshake the
// hub speaks the frame format itself in both directions (one gathered write
// for many frames; pings answered, closes echoed, client messages read and
// discarded). Producers only lock the one client's mutex to queue, post at
// most one wake-up per burst, and never wait for the network; a client that
// has just written looks at its queue again 200 µs later before it goes
// idle, so a steady stream is written in batches without a wake-up per
// frame. A client whose write fails or whose frames break the protocol is
// dropped. Thread-safe.
#pragma once

#include <atomic>
#include <boost/unordered/concurrent_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/web/upgrade.h"

namespace vek::ws {

struct HubOptions {
  std::chrono::milliseconds ping_interval{1000};
  size_t read_message_max = 64 * 1024;  // client frames are discarded anyway
};

class Hub {
 public:
  // Called with the client id: queues that client's ping.
  using Ping = std::function<void(uint32_t id)>;

  // The ping interval and the age of queued frames are measured on `clock`,
  // which must outlive the hub.
  explicit Hub(Clock& clock, HubOptions opts = {});
  ~Hub();  // closes every client
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Completes the websocket handshake on `up` (echoing its
  // "Sec-WebSocket-Protocol"), then serves the client until it goes. A
  // failed handshake is logged at ERROR; the handshake's own error answer
  // stands. Returns at once; `ping` (may be empty) runs at once and then
  // every ping interval while the client is connected.
  void Serve(std::unique_ptr<web::Upgrade> up, const Context& ctx, Ping ping);

  // Queues one text frame for each listed client in the table; others are
  // passed over.
  void SendTextMessage(const std::vector<uint32_t>& ids, std::string data);
  void SendTextMessageForAll(std::string data);
  // Encodes `value` once (an encoding failure sends the empty text).
  void SendJsonMessage(const std::vector<uint32_t>& ids,
                       const nlohmann::json& value);
  void SendJsonMessageForAll(const nlohmann::json& value);

  // Removes a client and closes its connection: its queued frames are never
  // written.
  void RemoveConn(uint32_t id);
  // Closes every connection (server shutdown) and waits, up to a second per
  // call, until the closes have run on the connections' executors: a server
  // that stops its I/O threads right after would otherwise leave sockets
  // open, and their peers waiting forever.
  void CloseAll();

  std::vector<uint32_t> ClientIds() const;
  // Frames queued for a client (0 when unknown); for tests and benchmarks.
  size_t QueuedFrames(uint32_t id) const;
  // Frames the queue rules dropped (stale, or over a client's bound) since
  // the hub was made, over every client.
  uint64_t DroppedFrames() const;

  struct Client;

 private:
  void Queue(const std::vector<uint32_t>& ids,
             const std::shared_ptr<const std::string>& frame);
  void Push(Client& c, const std::shared_ptr<const std::string>& frame,
            int64_t now);
  // Removes the client and posts its close; `closed` (may be empty) runs
  // after the close. False when the client was unknown.
  bool Detach(uint32_t id, std::function<void()> closed);
  // Removes the client from the table only (it is closing by itself).
  void Forget(uint32_t id);
  void CountDropped(size_t n);

  Clock& clock_;
  const HubOptions opts_;
  std::atomic<uint32_t> next_id_{0};
  std::atomic<uint64_t> dropped_{0};
  boost::concurrent_flat_map<uint32_t, std::shared_ptr<Client>> clients_;
};

}  // namespace vek::ws
