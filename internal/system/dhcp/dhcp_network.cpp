/*
 * Implements the DHCP server's network interface with Linux system calls. HostNetwork lists the
 * IPv4 addresses of the host and opens UDP sockets tied to one interface; each opened descriptor
 * passes to a HostSocket, which owns it until destruction. Addresses and ports are in host order
 * at this boundary and are converted just around the system calls. An atomic flag lets one thread
 * close a socket while another waits in Receive.
 */
#include "internal/system/dhcp/dhcp_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace vek::dhcp {
namespace {

// Must be called before anything else that can change errno.
std::string Errno() { return std::strerror(errno); }

class HostSocket final : public Socket {
 public:
  explicit HostSocket(int fd) : fd_(fd) {}
  // The descriptor is released only here, not in Close, so its number cannot be reused while a
  // Receive is still winding down. The owner must let Receive return before destroying the socket.
  ~HostSocket() override {
    Close();
    ::close(fd_);
  }

  Status Send(std::string_view data, uint32_t ip, uint16_t port) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Success means that the kernel took the datagram, not that it arrived.
    if (n < 0) return Error(Code::kOperationFailed, Errno());
    return OkStatus();
  }

  Result<std::optional<Datagram>> Receive(std::chrono::milliseconds timeout,
                                          size_t max_size) override {
    // A fixed deadline on the steady clock keeps interrupted or repeated waits from extending the
    // timeout, and changes of the system time do not affect it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (closed_)
        return Error(Code::kOperationFailed,
                     "use of closed network connection");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<Datagram>();
      // Short slices so that Close from another thread ends the wait soon.
      pollfd p{fd_, POLLIN, 0};
      // With 500 ms left, the waits are at most 200, 200 and 100 ms, and closed_ is checked again
      // before each.
      int r =
          ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (r < 0 && errno != EINTR)
        return Error(Code::kOperationFailed, Errno());
      // An elapsed slice or an interrupting signal is not the end; the loop head decides whether
      // time remains.
      if (r <= 0) continue;
      std::string buf(max_size, '\0');
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // A datagram longer than max_size is cut to it and the rest is lost; an empty one is
      // returned as a Datagram with empty data.
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error(Code::kOperationFailed, Errno());
      }
      buf.resize(static_cast<size_t>(n));
      return std::optional<Datagram>(Datagram{
          std::move(buf), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }
  }

  void Close() override {
    // The flag is set before the shutdown, so a Receive woken by it finds the socket closed. The
    // exchange lets only the first call shut down.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

class HostNetwork final : public Network {
 public:
  Result<std::vector<InterfaceAddress>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      return Error(Code::kOperationFailed, "cannot list interfaces", Errno());
    // MACs and IPv4 addresses come as separate list entries, so a first pass collects the MACs by
    // name and the second does not depend on their order.
    std::map<std::string, Mac> macs;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        Mac mac{};
        std::memcpy(mac.data(), ll->sll_addr,
                    std::min<size_t>(6, ll->sll_halen));
        macs[a->ifa_name] = mac;
      }
    }
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask)
        continue;
      InterfaceAddress ia;
      ia.name = a->ifa_name;
      // A name without a link-layer entry gets an all-zero MAC. An interface with two IPv4
      // addresses yields two results with the same MAC.
      ia.mac = macs[ia.name];
      ia.ip =
          ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      ia.mask = ntohl(
          reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      out.push_back(std::move(ia));
    }
    ::freeifaddrs(list);
    return out;
  }

  Result<std::unique_ptr<Socket>> Open(const std::string& ifname,
                                       uint16_t port) override {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(Code::kOperationFailed, Errno());
    int one = 1;
    auto fail = [&](const char* what) -> Result<std::unique_ptr<Socket>> {
      // The message is built before the close, which could overwrite errno.
      Error e(Code::kOperationFailed, std::string(what) + ": " + Errno());
      ::close(fd);
      return e;
    };
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return fail("SO_REUSEADDR");
    // Without this option, the kernel refuses to send to a broadcast address.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      return fail("SO_BROADCAST");
    // Set before bind, so the port is claimed on this interface only and sockets for other
    // interfaces can use the same port.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size())) != 0) {
      return fail("SO_BINDTODEVICE");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return fail("bind");
    return std::unique_ptr<Socket>(new HostSocket(fd));
  }
};

}  // namespace

std::unique_ptr<Network> NewHostNetwork() {
  return std::make_unique<HostNetwork>();
}

}  // namespace vek::dhcp
