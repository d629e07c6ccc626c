/*
 * Picks a web port by really trying to listen on candidates. FindAvailablePort probes upward from
 * a starting number, which PreferredPort can supply, and the result can be kept in one atomic
 * shared between threads. The probe socket is closed before TryListen returns, so success reserves
 * nothing: the port is only known to have been free at that moment.
 */
#include "internal/cmd/startup/port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/core/log.h"

namespace vek::startup {
namespace {
std::atomic<int> g_chosen_port{0};
}

Status TryListen(int port) {
  // Checked before the cast to uint16_t below, which would wrap 70000 to 4464.
  if (port < 1 || port > 65535) {
    return Errorf(Code::kOperationFailed, "listen tcp :{}: invalid port", port);
  }
  // A dual-stack socket covers every IPv4 and IPv6 interface, like ":port".
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without an IPv6 socket, for instance on a kernel with IPv6 disabled, the probe covers IPv4
  // alone.
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Error(Code::kOperationFailed,
                 fmt::format("socket: {}", std::strerror(errno)));
  // The same options as the real listener: connections of an earlier run
  // left in TIME_WAIT do not make the port busy, another listener does.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    // Some systems default to IPv6-only sockets; turning that off makes the bind cover IPv4 too.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 1);
  // Saved first because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return Error(Code::kOperationFailed,
                 fmt::format("listen tcp :{}: {}", port, std::strerror(err)));
  }
  return OkStatus();
}

int FindAvailablePort(int port, int count,
                      const std::function<Status(int)>& try_listen) {
  Error last(Code::kOperationFailed, "no candidate port");
  for (int base : {port, port + 10000}) {
    // The upper bound is inclusive: port 8080 with count 3 tries 8080 to 8083, then 18080 to
    // 18083.
    for (int p = base; p <= base + count; ++p) {
      auto st = try_listen(p);
      if (st) return p;
      last = st.error();
    }
  }
  VLOG_WARN("findAvailablePort err {}", last.ToString());
  return 0;
}

int PreferredPort(int option_port, int stored_port) {
  if (option_port >= 1) return option_port;
  if (stored_port >= 1 && stored_port <= 65535) return stored_port;
  return 8080;
}

std::string BuildIndexUrl(int port, const Clock& clock) {
  return fmt::format("http://localhost:{}?_t={}", port, clock.NowSec());
}

int ChosenWebPort() { return g_chosen_port.load(); }
void SetChosenWebPort(int port) { g_chosen_port.store(port); }

}  // namespace vek::startup
