// What the server-address broadcast needs of the host: its network
// interfaces with their IPv4 addresses, a resolver of the announced address,
// and a UDP sender bound to a local address that may send to a broadcast
// address. Injectable, so the broadcast is tested over an in-memory list and
// a recording sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::iot::kx {

// One address of an interface as the platform gives it: 4 bytes (IPv4), or
// 16 bytes (IPv6, or IPv4 in its mapped form); `mask` has the same length,
// or is empty when the address has none.
struct InterfaceAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<InterfaceAddr> addrs;  // in the platform's order
};

class BroadcastNetwork {
 public:
  virtual ~BroadcastNetwork() = default;
  // Every interface, in the platform's order. An error when they cannot be
  // listed.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // True when `host` (a dotted IPv4 address or a host name) resolves to an
  // IPv4 address.
  virtual bool ResolvesToIpv4(const std::string& host) = 0;
  // Sends `payload` in one UDP datagram from `local_ip` (port 0; an address
  // that does not parse leaves the source open) to `dest_ip`:`port`.
  // kOperationFailed when the socket cannot be opened, bound or written.
  virtual Status Send(const std::string& local_ip, const std::string& dest_ip,
                      uint16_t port, std::string_view payload) = 0;
};

// The host's network: getifaddrs (IPv4 and IPv6 addresses with their masks,
// grouped by interface in the order of first appearance), a resolver that
// parses dotted addresses itself and looks names up with getaddrinfo
// (AF_INET) on a thread of its own, waiting at most `lookup_timeout` (one
// lookup at a time: while one is still running, a name counts as not
// resolving), and UDP sockets with SO_BROADCAST and a send time-out.
// Thread-safe.
std::unique_ptr<BroadcastNetwork> NewHostBroadcastNetwork(
    std::chrono::milliseconds lookup_timeout = std::chrono::seconds(2));

}  // namespace vek::iot::kx
