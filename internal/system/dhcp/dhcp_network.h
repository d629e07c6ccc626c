// What the DHCP server needs of the host: its network interfaces and UDP
// sockets bound to one interface. Injectable, so the server is tested over an
// in-memory network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "internal/system/dhcp/dhcp_message.h"

namespace vek::dhcp {

struct InterfaceAddress {
  std::string name;
  Mac mac{};
  uint32_t ip = 0;
  uint32_t mask = 0;
};

struct Datagram {
  std::string data;
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
};

// A UDP socket on 0.0.0.0:<port> bound to one interface, broadcast allowed.
// Close may be called from another thread; it ends a blocked Receive.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual Status Send(std::string_view data, uint32_t ip, uint16_t port) = 0;
  // One datagram of at most `max_size` bytes; nullopt on time-out. An error
  // once the socket is closed or fails.
  virtual Result<std::optional<Datagram>> Receive(
      std::chrono::milliseconds timeout, size_t max_size) = 0;
  virtual void Close() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // IPv4 addresses with their masks, in the platform's order.
  virtual Result<std::vector<InterfaceAddress>> Interfaces() = 0;
  virtual Result<std::unique_ptr<Socket>> Open(const std::string& ifname,
                                               uint16_t port) = 0;
};

// The host's network: getifaddrs and UDP sockets with SO_BINDTODEVICE,
// SO_REUSEADDR and SO_BROADCAST.
std::unique_ptr<Network> NewHostNetwork();

}  // namespace vek::dhcp
