// The project's own transport of Client for plain TCP addresses: MQTT 3.1.1
// over one socket. Not for callers.
//
// The client's connection thread does all of the socket's work: it
// connects, then waits in poll on the socket and on an eventfd that callers
// signal when they hand it bytes to send. A read takes whatever the socket
// holds (up to kReadChunk) and every complete packet in it is handled before
// the next poll, so a burst of messages costs one poll and one read rather
// than a few system calls per message. Callers never touch the socket: they
// append whole packets to an output buffer under a short lock, and only the
// one that finds it empty wakes the thread.
//
// Received QoS 1 and 2 messages are acknowledged as MQTT requires (a QoS 2
// message is delivered once per connection even when the broker repeats
// it); published QoS 1 and 2 messages complete on their PUBACK or PUBCOMP,
// QoS 0 ones once the socket took their bytes. A packet from the broker
// larger than kMaxIncomingPacket, or one the client does not expect, ends
// the connection like a lost one.
//
// This file holds the facade callers reach (queueing, waiting, closing) and
// the connection thread's loop; the work on one socket is Connection, in
// tcp_connection.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mqtt/client/client_impl.h"
#include "common/mqtt/client/completion.h"
#include "common/mqtt/client/delivery_queue.h"
#include "common/mqtt/client/routes.h"

namespace vek::mqtt::detail {

// True when `config` is served by TcpClient: no TLS settings, and the
// scheme of its address is "tcp" or "mqtt" (or none).
bool UsesOwnTransport(const ConnectConfig& config);

// Host and port of a plain TCP broker address ("host:port", "[v6]:port",
// with or without a "tcp://" or "mqtt://" scheme; the port defaults to
// 1883); nullopt when the text is not one.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> ParseBrokerAddress(std::string_view address);

// Largest packet accepted from a broker, fixed header excluded.
inline constexpr uint32_t kMaxIncomingPacket = 16u << 20;
// Most output a client keeps for a broker that does not read it.
inline constexpr size_t kMaxUnsent = 16u << 20;
// Most bytes one read takes from the socket.
inline constexpr size_t kReadChunk = 64u << 10;

class TcpClient final : public Client::Impl,
                        public std::enable_shared_from_this<TcpClient> {
 public:
  TcpClient(ConnectConfig config, ClientLimits limits, const Clock& clock);
  ~TcpClient() override;

  void Start() override;

  Status Subscribe(std::string_view filter, int qos,
                   MessageHandler handler) override;
  void GroupSubscribe(std::string_view filter, int qos,
                      TopicMessageHandler handler) override;
  Status Unsubscribe(std::string_view filter) override;
  Status Publish(std::string_view topic, int qos, bool retained,
                 std::string_view payload) override;
  Status PublishAsync(std::string_view topic, int qos, bool retained,
                      std::string_view payload) override;
  PublishCounts publishes() const override { return window_->Counts(); }
  void Close() override;

  bool connected() const override { return connected_.load(); }
  uint64_t dropped() const override { return delivery_.Dropped(); }
  const ConnectionSettings& settings() const override { return settings_; }

 private:
  // A request the broker answers by packet id: SUBSCRIBE, UNSUBSCRIBE and
  // QoS 1 or 2 PUBLISH.
  using Pending = std::shared_ptr<Completion>;
  // A QoS 0 publish, done once the output up to `end` has been written.
  struct Written {
    uint64_t end;
    std::shared_ptr<Completion> completion;
  };
  // How one connection ended.
  struct Ended {
    bool closed = false;  // by Close
    bool was_up = false;  // the broker had accepted the connection
    std::string cause;    // why it failed or was lost
  };
  class Connection;  // the connection thread's state of one socket

  void ConnectionLoop();
  // Connects and serves one connection until it fails, is lost or closed.
  Ended RunConnection();
  // Waits `d` on the clock or until Close; true when closed.
  bool WaitClosed(std::chrono::milliseconds d);

  // Hands `packet` to the connection thread. Fails with kOperationFailed
  // when not connected. With `needs_id`, `encode` gets a fresh packet id
  // and the broker's answer to that id completes `c`; without, `c`
  // (optional, QoS 0 publishes) completes once the packet is written.
  // A publish is refused when the output the broker has not taken yet would
  // pass kMaxUnsent.
  Status Queue(const char* what, bool publish, bool needs_id,
               std::shared_ptr<Completion> c,
               const std::function<std::string(uint16_t id)>& encode,
               uint16_t* id_out);
  void Wake();
  // Waits for `c`, forgetting request `id` when it is not answered in time.
  Status Await(const char* what, const std::shared_ptr<Completion>& c,
               uint16_t id, std::chrono::milliseconds wait, bool pending_ok);
  // Takes every outstanding request and write, to fail them.
  std::vector<std::shared_ptr<Completion>> TakeAllLocked();
  Status SendPublish(std::string_view topic, int qos, bool retained,
                     std::string_view payload, std::shared_ptr<Completion> c,
                     uint16_t* id_out);

  const ConnectConfig config_;
  const ConnectionSettings settings_;
  const ClientLimits limits_;
  const Clock& clock_;
  const std::string name_;  // for log lines
  const std::optional<HostPort> address_;
  int wake_fd_ = -1;  // eventfd the callers signal; -1 when none was made

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  bool up_ = false;      // guarded by mu_: CONNACK accepted, not lost yet
  std::string out_;      // guarded by mu_: packets for the thread to write
  std::vector<Written> out_written_;     // guarded by mu_: ends within out_
  std::map<uint16_t, Pending> pending_;  // guarded by mu_: by packet id
  uint16_t last_id_ = 0;                 // guarded by mu_
  std::atomic<bool> connected_{false};
  // Output the connection thread holds and the socket has not taken.
  std::atomic<size_t> backlog_{0};
  std::thread connection_thread_;

  RouteTable routes_;
  const std::shared_ptr<PublishWindow> window_;
  DeliveryQueue delivery_;
};

}  // namespace vek::mqtt::detail
