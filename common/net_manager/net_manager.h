// Outbound client connections over UDP or TCP, pooled by network, remote
// address and local address.
//
// A NetConn is created without dialling; it dials on its first send and again
// after any failure. Every send is written under the connection's own lock,
// with a write deadline (and a dial time-out) when its time-out is above 0.
// A send that fails closes the socket; the next send dials anew. A connection
// the pool has closed refuses every later send with "connection closed"
// instead of dialling again.
//
// Thread safety: everything may be called from any thread. The pool's mutex
// guards its map; each connection's mutex guards its socket. Close takes the
// pool's mutex and then the connection's; a send never takes the pool's, so
// the two cannot deadlock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/error.h"

namespace vek::net {

// A resolved address of one network ("udp" or "tcp").
struct NetAddress {
  std::string network;
  sockaddr_storage addr{};
  socklen_t len = 0;
  // "ip:port", "[ip6]:port", or ":port" for the unspecified host.
  std::string text;
  bool any_host = false;  // no host given: bind to every local address
};

struct AddressPair {
  NetAddress remote;
  std::optional<NetAddress> local;  // none: the system chooses
};

// Resolves "host:port" (or "[v6]:port") for "udp" or "tcp" through
// getaddrinfo with a numeric port. A local text without ":" gets ":0" (any
// port); an empty local text gives no local address. Errors:
// kInvalidParameter for a missing or malformed port, a missing remote host,
// an unknown network, or a host that does not resolve (the cause holds the
// resolver's reason).
Result<AddressPair> ParseAddress(std::string_view network,
                                 std::string_view remote,
                                 std::string_view local);

// network ":" remote text [":" local text]; for example
// "udp:10.0.0.2:9000::0".
std::string BuildId(const NetAddress& remote, const NetAddress* local);

class NetConn {
 public:
  NetConn(std::string id, NetAddress remote, std::optional<NetAddress> local,
          std::chrono::milliseconds timeout, const Clock& clock);
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  const std::string& id() const { return id_; }
  // 0 or less: no dial time-out and no write deadline.
  void SetTimeout(std::chrono::milliseconds t);
  // Writes `bytes` as one datagram (UDP) or onto the stream (TCP); returns
  // after the write. Dials first when there is no socket. Errors:
  // kOperationFailed "invalid connection" when the dial failed,
  // kOperationFailed "connection closed" after the pool closed it,
  // kOperationFailed with the system's reason (the socket is closed then; for
  // UDP a refusal by the peer shows on a later send), kOperationTimeout when
  // the write deadline passed.
  Status AsyncSend(std::string_view bytes);
  // Unix seconds of the last send attempt.
  int64_t LastActivity() const { return last_activity_.load(); }
  bool Closed() const { return closed_.load(); }
  // True while a socket is open.
  bool Dialled() const;

 private:
  friend class CommonConnectManager;
  void CloseLocked(bool by_pool);
  void ConnectLocked();
  Status SendLocked(std::string_view bytes);

  const std::string id_;
  const NetAddress remote_;
  const std::optional<NetAddress> local_;
  const Clock& clock_;
  mutable std::mutex mu_;
  int fd_ = -1;                        // guarded by mu_
  std::chrono::milliseconds timeout_;  // guarded by mu_
  std::atomic<int64_t> last_activity_{0};
  std::atomic<bool> closed_{false};
};

class CommonConnectManager {
 public:
  explicit CommonConnectManager(const Clock& clock = DefaultClock())
      : clock_(clock) {}

  // The pooled connection for the pair, created (time-out 5 s, not dialled)
  // when the pool has none.
  std::shared_ptr<NetConn> Get(const NetAddress& remote,
                               const NetAddress* local);
  // Closes the connection (waiting for a send in progress) and removes it
  // from the pool. Nothing for null or for a connection the pool no longer
  // holds.
  void Close(const std::shared_ptr<NetConn>& conn);
  size_t Size() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<NetConn>> conns_;  // guarded by mu_
};

// The process-wide pool (never destroyed).
CommonConnectManager& DefaultConnectManager();

}  // namespace vek::net
