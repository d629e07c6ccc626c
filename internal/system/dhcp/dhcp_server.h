// The built-in DHCPv4 server of the device network.
//
// Serves one interface (the one carrying the chosen address of this PC),
// leases addresses of its network for one hour, and stands down while a probe
// sees another DHCP server on the same network. Three tasks run between Run
// and Stop: serving (restarted 5 s after a failure), detection (a probe every
// 10 s while serving) and the pool's expiry pass (every second).
// Thread-safe; Stop (or the destructor) joins every task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/clock.h"
#include "common/core/error.h"
#include "internal/system/dhcp/dhcp_message.h"
#include "internal/system/dhcp/dhcp_network.h"
#include "internal/system/dhcp/dhcp_pool.h"

namespace vek::dhcp {

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;
inline constexpr uint32_t kBroadcast = 0xffffffff;

struct Reply {
  Message message;
  uint32_t dest_ip = 0;
  uint16_t dest_port = 0;
};

// Waits between attempts, so tests can shorten them.
struct Timings {
  std::chrono::milliseconds retry{5000};
  std::chrono::milliseconds detect_first{1000};
  std::chrono::milliseconds detect_poll{5000};
  std::chrono::milliseconds detect_every{10000};
  std::chrono::milliseconds probe_wait{5000};
  std::chrono::milliseconds expiry_every{1000};
};

class DhcpServer {
 public:
  // Chooses the first interface address whose dotted text equals or ends
  // with `address` and builds the pool network+2 .. broadcast-1 (last byte
  // only). Errors (kInvalidConfiguration): "must set dhcp server address";
  // "error in pool init: <pool message>". `network` and `clock` must outlive
  // the server.
  static Result<std::unique_ptr<DhcpServer>> New(std::string_view address,
                                                 Network& network,
                                                 const Clock& clock,
                                                 Timings timings = {});
  ~DhcpServer();
  DhcpServer(const DhcpServer&) = delete;
  DhcpServer& operator=(const DhcpServer&) = delete;

  // Starts the serving and expiry tasks and, when `detect`, the detection task.
  // A second call does nothing.
  void Run(bool detect);
  // Stops every task and closes the serving socket; waits for the tasks.
  void Stop();

  // The reply to one request, if any (the serving task's handler).
  std::optional<Reply> Handle(const Message& request);
  // One probe for another server: true when one answered.
  bool DetectOnce();

  bool fail_over() const { return fail_over_; }
  bool started() const { return started_; }
  const InterfaceAddress& interface() const { return if_; }
  Pool& pool() { return *pool_; }

 private:
  DhcpServer(InterfaceAddress iface, std::unique_ptr<Pool> pool,
             Network& network, const Clock& clock, Timings timings);
  void ServeLoop();
  void DetectLoop();
  void ExpiryLoop();
  // Waits up to `d`; false when the server is stopping.
  bool Wait(std::chrono::milliseconds d);
  void SetFailOver(bool v);

  const InterfaceAddress if_;
  const std::unique_ptr<Pool> pool_;
  Network& network_;
  const Clock& clock_;
  const Timings timings_;
  const std::chrono::seconds lease_{3600};

  std::atomic<bool> fail_over_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};

  std::mutex mu_;
  std::condition_variable cv_;        // signalled by Stop
  std::shared_ptr<Socket> socket_;    // guarded by mu_; the serving socket
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Where a reply goes: the relay agent when there is one, NAKs to broadcast,
// the client's own address when it has one, else broadcast.
std::pair<uint32_t, uint16_t> ReplyDestination(const Message& request,
                                               MessageType reply_type);

}  // namespace vek::dhcp
