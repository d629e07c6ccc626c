/*
 * Receives debug positions over UDP and hands the matching ones to a sink on a thread of its own.
 * Open binds the socket and returns the object, Start launches the reader, and Stop sets a flag
 * that the reader checks between datagrams before the caller joins it. Reader and destructor can
 * both come to close the socket; an atomic flag lets just one of them do it.
 */
#include "internal/location/logic/debug_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/core/log.h"
#include "common/core/thread.h"
#include "common/utils/json/parse.h"

namespace vek::location {

namespace {

// How often a waiting reader looks at the stop flag.
constexpr int kPollMs = 200;

// The input whose reader runs on this thread.
thread_local const DebugUdpInput* reading = nullptr;

// Reads errno, so it must be called before anything else can change it.
Error SocketError(const char* what) {
  return Error(Code::kInternalError, "",
               fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

std::optional<Json> DebugUdpEvent(std::string_view datagram,
                                  const std::string& tag) {
  auto doc = utils::ParseJson(datagram);
  if (!doc || !doc->is_object() || doc->empty()) return std::nullopt;
  auto it = doc->find("uid");
  if (it == doc->end()) return std::nullopt;
  if (Var(*it).String() != tag) return std::nullopt;
  return std::move(*doc);
}

Result<std::unique_ptr<DebugUdpInput>> DebugUdpInput::Open(
    const std::string& host, int port) {
  if (port < 0 || port > 65535) {
    return Error(Code::kInvalidParameter, "invalid udp port");
  }
  // Large enough for either address family; v4 and v6 are two views of these same bytes, and
  // `family` tells which one holds.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Error(Code::kInvalidParameter, "invalid udp host");
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError("socket");
  // Port 0 lets the system pick a port, so the address is read back after binding to learn the
  // real one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close, which may overwrite errno.
    Error e = SocketError("bind");
    ::close(fd);
    return e;
  }
  const uint16_t bound =
      ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
  return std::unique_ptr<DebugUdpInput>(new DebugUdpInput(fd, bound));
}

DebugUdpInput::~DebugUdpInput() {
  Stop();
  // exchange returns the earlier value, so only the first to arrive closes. This one closes when
  // Start was never called.
  if (!closed_.exchange(true)) ::close(fd_);
}

void DebugUdpInput::Start(const Context& ctx, std::string tag, Sink sink) {
  reader_ =
      std::thread([this, ctx, tag = std::move(tag), sink = std::move(sink)] {
        // Lets Stop notice that it runs inside the sink; a thread cannot join itself.
        reading = this;
        RunGuarded("debug tag udp input", [&] { Read(ctx, tag, sink); });
        ended_ = true;
      });
}

void DebugUdpInput::Stop() {
  stop_ = true;
  // A sink that stops its own input: the reader ends after it returns.
  if (reading == this) return;
  // One caller joins; the others wait here until the reader has ended.
  std::lock_guard lock(join_mu_);
  // Not joinable when Start never ran or an earlier Stop has joined already.
  if (reader_.joinable()) reader_.join();
}

void DebugUdpInput::Read(const Context& ctx, const std::string& tag,
                         const Sink& sink) {
  char buf[kDebugUdpDatagram];
  while (!stop_) {
    // Waits at most kPollMs, so an idle reader sees the stop flag within about 200 ms.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    // Takes one datagram per call; a longer one than the buffer is cut and its rest is lost.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) VLOG_WARN("debug tag udp read err {}", std::strerror(errno));
      break;
    }
    auto event =
        DebugUdpEvent(std::string_view(buf, static_cast<size_t>(n)), tag);
    if (event) sink(ctx, *event);
  }
  if (!closed_.exchange(true)) ::close(fd_);
}

}  // namespace vek::location
