/*
 * Turns address text into socket addresses, pools connections by the resolved result and writes
 * bytes over sockets that are dialled on demand. ParseAddress yields an address pair, BuildId
 * makes the key from it, and the pool's Get returns the connection under that key or a new one
 * without a socket. AsyncSend then runs SendLocked, which dials through ConnectLocked when no
 * socket is open. Methods whose names end in Locked need the connection's mu_ held by their
 * caller.
 */
#include "common/net_manager/net_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vek::net {
namespace {

Error Invalid(std::string message, std::string cause = {}) {
  return Error(Code::kInvalidParameter, std::move(message), std::move(cause));
}

// Takes the error number as an argument because callers save errno before closing the socket, and
// that close could overwrite it.
Error SysError(std::string_view what, int err) {
  return Error(Code::kOperationFailed, fmt::format("{} failed", what),
               std::strerror(err));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; the host may be empty (":9000").
Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return Invalid("missing ']' in address");
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1".
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':')
      return Invalid("missing port in address");
    port = rest.substr(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return Invalid("missing port in address");
    hp.host = std::string(text.substr(0, colon));
    // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", and the colon
    // left in the host rejects it.
    if (hp.host.find(':') != std::string::npos)
      return Invalid("too many colons in address");
    port = text.substr(colon + 1);
  }
  // At most five digits keep the sum below 100000, so it cannot overflow; "70000" passes here and
  // fails the range check below.
  if (port.empty() || port.size() > 5) return Invalid("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Invalid("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Invalid("invalid port");
  // Printing the number again drops leading zeros, so "00080" and "80" end in the same address
  // text.
  hp.port = std::to_string(value);
  return hp;
}

std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

Result<NetAddress> Resolve(std::string_view network, std::string_view text) {
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(text));
  NetAddress out;
  out.network = std::string(network);
  if (hp.host.empty()) {
    // No host: bind to every local address; the family follows the remote.
    auto* a = reinterpret_cast<sockaddr_in*>(&out.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    out.len = sizeof(sockaddr_in);
    out.text = ":" + hp.port;
    out.any_host = true;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Invalid(fmt::format("address {} does not resolve", hp.host),
                   ::gai_strerror(rc));
  }
  // Uses the first result only, copied out because freeaddrinfo releases the whole list.
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  out.len = static_cast<socklen_t>(res->ai_addrlen);
  ::freeaddrinfo(res);
  // Built from the resolved address rather than the input, so a host name and the numeric address
  // it resolves to share one pool key.
  out.text = AddressText(out.addr);
  return out;
}

// The wildcard address of `family` with the port of `any`.
NetAddress AnyOf(const NetAddress& any, int family) {
  // Resolve stores a wildcard as an IPv4 address, which an IPv6 socket cannot bind. The port moves
  // across unconverted, as both structures hold it in network byte order.
  if (family != AF_INET6) return any;
  NetAddress out = any;
  const uint16_t port =
      reinterpret_cast<const sockaddr_in*>(&any.addr)->sin_port;
  out.addr = {};
  auto* a = reinterpret_cast<sockaddr_in6*>(&out.addr);
  a->sin6_family = AF_INET6;
  a->sin6_port = port;
  a->sin6_addr = in6addr_any;
  out.len = sizeof(sockaddr_in6);
  return out;
}

// Connects `fd` within `timeout` (0: the system's own limit).
bool ConnectWithin(int fd, const NetAddress& remote,
                   std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&remote.addr),
                     remote.len) == 0;
  }
  // Non-blocking mode lets poll limit the wait. The old flags return once the attempt has
  // finished, since SendLocked relies on a blocking socket; the time-out path skips that because
  // ConnectLocked closes the descriptor on failure.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote.addr),
                     remote.len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc != 1) return false;
    // A refused connection also makes the socket writable, so only SO_ERROR tells success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return rc == 0;
}

}  // namespace

Result<AddressPair> ParseAddress(std::string_view network,
                                 std::string_view remote,
                                 std::string_view local) {
  if (network != "udp" && network != "tcp")
    return Invalid(fmt::format("unknown network {}", network));
  std::string local_text(local);
  if (!local_text.empty() && local_text.find(':') == std::string::npos)
    local_text += ":0";
  AddressPair out;
  ASSIGN_OR_RETURN(out.remote, Resolve(network, remote));
  // Resolve accepts ":9000" because a local address may leave out the host, but there is no peer
  // to dial without one.
  if (out.remote.any_host) return Invalid("missing host in address");
  if (!local_text.empty()) {
    ASSIGN_OR_RETURN(NetAddress l, Resolve(network, local_text));
    out.local = std::move(l);
  }
  return out;
}

std::string BuildId(const NetAddress& remote, const NetAddress* local) {
  // A length of 0 marks an address that was never resolved; the empty id makes Get return null.
  if (remote.len == 0) return {};
  std::string id = remote.network + ":" + remote.text;
  if (local != nullptr) id += ":" + local->text;
  return id;
}

NetConn::NetConn(std::string id, NetAddress remote,
                 std::optional<NetAddress> local,
                 std::chrono::milliseconds timeout, const Clock& clock)
    : id_(std::move(id)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      clock_(clock),
      timeout_(timeout) {}

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
}

void NetConn::SetTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(mu_);
  timeout_ = t;
}

bool NetConn::Dialled() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

Status NetConn::AsyncSend(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return SendLocked(bytes);
}

void NetConn::CloseLocked(bool by_pool) {
  // False after a failure leaves the next send free to dial again, while true is final. A failure
  // cannot undo a pool close, because SendLocked returns before touching the socket once the flag
  // is set.
  closed_.store(by_pool);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Reports failure only by leaving fd_ at -1, which SendLocked checks. The new descriptor stays
// local until bind and connect have both succeeded, so fd_ never holds a half-prepared socket. UDP
// is connected too, which fixes the peer for send and lets its refusals come back as errors.
void NetConn::ConnectLocked() {
  if (fd_ >= 0) return;
  const int family = remote_.addr.ss_family;
  const int type = remote_.network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (local_) {
    const NetAddress bind_to =
        local_->any_host ? AnyOf(*local_, family) : *local_;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to.addr),
               bind_to.len) != 0) {
      ::close(fd);
      return;
    }
  }
  if (!ConnectWithin(fd, remote_, timeout_)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

Status NetConn::SendLocked(std::string_view bytes) {
  // Stamped before any check, so refused and failed attempts count as activity too.
  last_activity_.store(clock_.NowSec());
  if (closed_.load())
    return Error(Code::kOperationFailed, "connection closed", id_);
  ConnectLocked();
  if (fd_ < 0) return Error(Code::kOperationFailed, "invalid connection", id_);
  if (timeout_.count() > 0) {
    timeval tv{};
    // 1500 ms becomes 1 second and 500000 microseconds.
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      const int err = errno;
      CloseLocked(false);
      return SysError("set write deadline", err);
    }
  }
  size_t done = 0;
  // The second condition lets an empty payload through once, so UDP can send an empty datagram;
  // the break below ends that pass, as done stays 0. For other payloads the loop continues after a
  // partial write.
  while (done < bytes.size() || (bytes.empty() && done == 0)) {
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      CloseLocked(false);
      // The socket is blocking, so these codes mean that the send time-out ran out.
      if (err == EAGAIN || err == EWOULDBLOCK)
        return Error(Code::kOperationTimeout, "write deadline passed", id_);
      return SysError("write", err);
    }
    done += static_cast<size_t>(n);
    if (bytes.empty()) break;
  }
  return OkStatus();
}

std::shared_ptr<NetConn> CommonConnectManager::Get(const NetAddress& remote,
                                                   const NetAddress* local) {
  std::string id = BuildId(remote, local);
  if (id.empty()) return nullptr;
  // Held from lookup to insertion, so two threads asking for the same pair cannot create two
  // connections.
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) return it->second;
  // The connection copies id here, before the emplace below moves it into the map key.
  auto conn = std::make_shared<NetConn>(
      id, remote, local ? std::optional<NetAddress>(*local) : std::nullopt,
      std::chrono::seconds(5), clock_);
  conns_.emplace(std::move(id), conn);
  return conn;
}

void CommonConnectManager::Close(const std::shared_ptr<NetConn>& conn) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn->id());
  if (it == conns_.end()) return;
  {
    // The inner block releases this lock before the erase, which may drop the last reference and
    // destroy the mutex with the connection.
    std::lock_guard conn_lock(it->second->mu_);
    it->second->CloseLocked(true);
  }
  conns_.erase(it);
}

size_t CommonConnectManager::Size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

CommonConnectManager& DefaultConnectManager() {
  // Allocated and never deleted, so threads still sending during process exit do not meet a
  // destroyed pool.
  static auto* pool = new CommonConnectManager();
  return *pool;
}

}  // namespace vek::net
