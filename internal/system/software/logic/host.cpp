// The host side of sSystem: the network interfaces offered for the DHCP
// server and the factory of real DHCP servers.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "common/core/clock.h"
#include "internal/system/dhcp/dhcp_server.h"
#include "internal/system/software/logic/system.h"

namespace vek::system {

namespace {

// Owns the host network the server was built on; the server refers to it.
class HostDhcpRunner final : public DhcpRunner {
 public:
  HostDhcpRunner(std::unique_ptr<dhcp::Network> network,
                 std::unique_ptr<dhcp::DhcpServer> server)
      : network_(std::move(network)), server_(std::move(server)) {}
  ~HostDhcpRunner() override { server_.reset(); }
  void Run(bool detect) override { server_->Run(detect); }
  void Stop() override { server_->Stop(); }

 private:
  std::unique_ptr<dhcp::Network> network_;
  std::unique_ptr<dhcp::DhcpServer> server_;  // destroyed before network_
};

// True for a link-layer entry whose address has at least one non-zero byte; an all-zero address
// counts as none.
bool HasHardwareAddress(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_PACKET) return false;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  // sll_addr holds eight bytes, while sll_halen can report more for some link types, so the second
  // bound keeps the loop inside the array.
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
    if (ll->sll_addr[i] != 0) return true;
  }
  return false;
}

bool Excluded(const ifaddrs* ifa) {
  if (ifa->ifa_flags & IFF_LOOPBACK) return true;
  const std::string_view name = ifa->ifa_name ? ifa->ifa_name : "";
  return name.starts_with("lo") || name == "Loopback";
}

}  // namespace

DhcpFactory HostDhcpFactory() {
  return [](std::string_view address) -> Result<std::unique_ptr<DhcpRunner>> {
    auto network = dhcp::NewHostNetwork();
    // The server is built on a reference to *network. Moving the unique_ptr below hands over
    // ownership without moving the object itself, so the reference stays valid.
    ASSIGN_OR_RETURN(auto server,
                     dhcp::DhcpServer::New(address, *network, DefaultClock()));
    return std::unique_ptr<DhcpRunner>(
        new HostDhcpRunner(std::move(network), std::move(server)));
  };
}

Result<std::vector<std::string>> HostDhcpServerIps() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error(Code::kOperationFailed, "list network interfaces",
                 std::strerror(errno));
  }
  // getifaddrs lists a separate entry for each address, so an interface's hardware address and its
  // IP addresses arrive apart. This first pass collects the names that have a hardware address,
  // and the second joins on the name.
  std::set<std::string> with_mac;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name && HasHardwareAddress(ifa->ifa_addr))
      with_mac.insert(ifa->ifa_name);
  }
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || Excluded(ifa))
      continue;
    if (!with_mac.contains(ifa->ifa_name)) continue;
    in_addr v4{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 =
          reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      // An IPv4-mapped address keeps its IPv4 part in the last four bytes, so ::ffff:a.b.c.d
      // yields a.b.c.d, already in the network order inet_ntop expects.
      std::memcpy(&v4, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr)
      out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

IpLister CachedIpLister(IpLister read, const Clock& clock,
                        std::chrono::nanoseconds max_age) {
  struct State {
    std::mutex mu;  // guards the fields below
    bool have = false;
    Clock::Monotonic read_at;
    std::vector<std::string> ips;
  };
  // Copies of the returned std::function share this state and so one cached reading. The clock is
  // captured by reference and must outlive them.
  auto state = std::make_shared<State>();
  return [state, read = std::move(read), &clock,
          max_age]() -> Result<std::vector<std::string>> {
    {
      std::lock_guard lock(state->mu);
      if (state->have && clock.MonotonicNow() - state->read_at < max_age)
        return state->ips;
    }
    // The time is taken before the read, so a slow read counts toward the age of its result.
    const Clock::Monotonic at = clock.MonotonicNow();
    ASSIGN_OR_RETURN(std::vector<std::string> ips, read());
    std::lock_guard lock(state->mu);
    // Two callers may read at once, because the lock is released in between. A reading that began
    // earlier than the stored one does not replace it, yet its caller still gets it.
    if (!state->have || at >= state->read_at) {
      state->have = true;
      state->read_at = at;
      state->ips = ips;
    }
    return ips;
  };
}

}  // namespace vek::system
