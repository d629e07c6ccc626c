/*
 * Implements the broadcast's view of the host with POSIX calls: interface listing, name lookup
 * with a bounded wait, and one-shot UDP sending. Listing and sending keep nothing between calls,
 * and each send opens and closes its own socket. Lookups share a single busy flag with the thread
 * that runs them. Failed system calls in listing and sending return an Error with the errno text,
 * whereas a failed or late lookup is just false.
 */
#include "internal/iot/protocol/kx/broadcast_network.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/core/thread.h"

namespace vek::iot::kx {
namespace {

constexpr timeval kSendTimeout{1, 0};

// Must run before another call overwrites errno. In Send the error is built before the Fd
// destructor closes the socket.
std::string Errno(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Null and families other than IPv4 and IPv6 give an empty vector, which callers read as "no
// address". The bytes stay in network order, so the first one is the first number of the dotted
// form.
std::vector<uint8_t> Bytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One name lookup: the looking thread and the waiting caller share it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool ok = false;    // guarded by mu
};

class HostBroadcastNetwork final : public BroadcastNetwork {
 public:
  explicit HostBroadcastNetwork(std::chrono::milliseconds lookup_timeout)
      : lookup_timeout_(lookup_timeout) {}

  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return Error(Code::kOperationFailed, "list network interfaces failed",
                   Errno("getifaddrs"));
    }
    std::vector<NetInterface> out;
    // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // appears more than once; entries with the same name are merged.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      NetInterface* iface = nullptr;
      for (auto& i : out) {
        if (i.name == a->ifa_name) iface = &i;
      }
      if (iface == nullptr) {
        iface = &out.emplace_back();
        iface->name = a->ifa_name;
      }
      iface->up = iface->up || (a->ifa_flags & IFF_UP) != 0;
      std::vector<uint8_t> ip = Bytes(a->ifa_addr);
      // The interface is already in the list at this point, so one without any IP address is still
      // reported.
      if (ip.empty()) continue;  // a link-layer entry
      std::vector<uint8_t> mask = Bytes(a->ifa_netmask);
      // Keeps the rule that a mask is either as long as its address or empty.
      if (mask.size() != ip.size()) mask.clear();
      iface->addrs.push_back({std::move(ip), std::move(mask)});
    }
    ::freeifaddrs(list);
    return out;
  }

  bool ResolvesToIpv4(const std::string& host) override {
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return true;
    // A lookup that hangs must not pile up threads: one at a time.
    if (busy_->exchange(true)) return false;
    // The caller may time out and return while getaddrinfo still runs. The thread therefore shares
    // ownership of the result and the flag and has its own copy of the host, and touches neither
    // this object nor the caller's stack.
    auto lookup = std::make_shared<Lookup>();
    GoGuarded("broadcast lookup", [lookup, host, busy = busy_] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const bool ok =
          ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
      if (res != nullptr) ::freeaddrinfo(res);
      {
        std::lock_guard lock(lookup->mu);
        lookup->done = true;
        lookup->ok = ok;
      }
      lookup->cv.notify_all();
      // Only the lookup thread clears the flag. After a time-out it stays set until getaddrinfo
      // returns, and until then other names are answered with false at once.
      busy->store(false);
    });
    std::unique_lock lock(lookup->mu);
    // The predicate covers a result that arrives before the wait begins, as well as spurious
    // wake-ups.
    lookup->cv.wait_for(lock, lookup_timeout_, [&] { return lookup->done; });
    return lookup->done && lookup->ok;
  }

  Status Send(const std::string& local_ip, const std::string& dest_ip,
              uint16_t port, std::string_view payload) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, dest_ip.c_str(), &to.sin_addr) != 1) {
      return Error(Code::kInvalidParameter,
                   fmt::format("broadcast address {} is not IPv4", dest_ip));
    }
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
      return Error(Code::kOperationFailed, "open udp socket failed",
                   Errno("socket"));
    }
    const int on = 1;
    // Without SO_BROADCAST the system refuses a broadcast destination.
    if (::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout,
                     sizeof kSendTimeout) != 0 ||
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &kSendTimeout,
                     sizeof kSendTimeout) != 0) {
      return Error(Code::kOperationFailed, "set udp socket options failed",
                   Errno("setsockopt"));
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Binding fixes the source address that receivers see; the port stays 0, so the system picks
    // one. If the text does not parse, && skips the bind and routing chooses the source.
    if (::inet_pton(AF_INET, local_ip.c_str(), &from.sin_addr) == 1 &&
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) !=
            0) {
      return Error(Code::kOperationFailed,
                   fmt::format("bind udp socket to {} failed", local_ip),
                   Errno("bind"));
    }
    // On a UDP socket this transmits nothing; it only sets the destination, so the send below
    // needs no address.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        0) {
      return Error(Code::kOperationFailed,
                   fmt::format("dial {}:{} failed", dest_ip, port),
                   Errno("connect"));
    }
    // A datagram goes out whole or not at all, so there is no loop for partial writes.
    if (::send(s.fd, payload.data(), payload.size(), MSG_NOSIGNAL) < 0) {
      return Error(Code::kOperationFailed,
                   fmt::format("write to {}:{} failed", dest_ip, port),
                   Errno("send"));
    }
    return OkStatus();
  }

 private:
  const std::chrono::milliseconds lookup_timeout_;
  // Shared with the lookup thread, which may outlive this object and still has to clear the flag.
  std::shared_ptr<std::atomic<bool>> busy_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<BroadcastNetwork> NewHostBroadcastNetwork(
    std::chrono::milliseconds lookup_timeout) {
  return std::make_unique<HostBroadcastNetwork>(lookup_timeout);
}

}  // namespace vek::iot::kx
