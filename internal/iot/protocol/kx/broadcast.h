// The server-address broadcast: every "interval" seconds one UDP datagram
// "server_addr=<host>:<port>" goes to port 57193 of the broadcast address of
// each usable local IPv4 network, so that devices on the device network can
// learn where the console is.
//
// Setting "open.broadcastServerAddressCfg", re-read at every tick (1 s):
//   "enable"     only true broadcasts; shipped off, since unsolicited
//                datagrams reach every attached network, not only the
//                device network
//   "localIps"   comma-separated local addresses to send from (blanks
//                trimmed at both ends of the whole text, not around the
//                pieces); empty = every usable local address
//   "serverAddr" the announced "host:port" (host names resolved); empty =
//                the sending address with port 31006; one that does not
//                resolve to IPv4 suspends the broadcast silently
//   "interval"   seconds between two passes; zero, negative or missing = 10
//
// A pass that sends nothing (setting unreadable or off, address unusable,
// no usable network) leaves the time of the last pass alone, so the next
// usable tick sends at once. A failure inside a tick is logged at WARN
// ("broadcast server addr expect <failure>") and the next tick runs as
// usual.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "common/core/var.h"
#include "common/timer/timer.h"
#include "internal/iot/protocol/kx/broadcast_network.h"
#include "internal/system/model/config.h"

namespace vek::iot::kx {

inline constexpr uint16_t kBroadcastPort = 57193;
// The port announced with a sending address (the gateway-address command's
// default port).
inline constexpr uint16_t kAnnouncedPort = 31006;
inline constexpr char kServerAddrPrefix[] = "server_addr=";
inline constexpr int64_t kDefaultBroadcastInterval = 10;

// The setting with its shipped default (broadcast off) and properties.
system::Config BroadcastServerAddressConfig();

// True when `part` occurs in `text`, ignoring ASCII case.
bool containsIgnoreCase(std::string_view text, std::string_view part);
// True when the name contains one of "docker", "veth", "vmware", "k8s",
// "cni", "tun", "tap", "vpn", "hyperv", "loopback", ignoring case.
bool isVirtualInterface(std::string_view name);

// A usable local address: its dotted text with the address and mask as the
// platform gave them.
struct LocalIp {
  std::string text;
  InterfaceAddr addr;
};

// The addresses to send from, in interface order, then address order:
// IPv4 (or IPv4-mapped) addresses with a mask, not loopback, of interfaces
// that are up and not virtual. With `configured` texts, only the addresses
// whose canonical text is among those that parse as an IP address; none
// parsing gives an empty list. The enumeration's error is returned.
Result<std::vector<LocalIp>> getValidLocalIPs(
    BroadcastNetwork& net, const std::vector<std::string>& configured);

// Address AND mask, when both are IPv4 (4 bytes or the mapped form).
std::optional<std::array<uint8_t, 4>> getNetworkAddress(
    const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);

// Groups by network key "a.b.c.d/prefix" (the prefix is the mask's leading
// ones when the mask is contiguous, else 0), in order of first appearance;
// each group lists its address texts in order. Addresses without an IPv4
// network are left out.
std::vector<std::pair<std::string, std::vector<std::string>>> groupIPsByNetwork(
    const std::vector<LocalIp>& ips);

// The broadcast address of a network key (network OR NOT mask);
// "255.255.255.255" for prefix 0. kInvalidParameter for a key that is not
// IPv4 CIDR.
Result<std::string> getBroadcastAddress(std::string_view key);

// "server_addr=" + `server_addr`, or + `local_ip` + ":31006" when it is
// empty.
std::string BroadcastPayload(std::string_view local_ip,
                             std::string_view server_addr);

// Sends the payload once from `local_ip` to `dest_ip`:`port`; the sender's
// error.
Status sendNetworkBroadcast(BroadcastNetwork& net, const std::string& local_ip,
                            const std::string& dest_ip, uint16_t port,
                            std::string_view server_addr);

// True when `server_addr` is "host:port" with a decimal port (0-65535 or
// empty) and a host that is empty or resolves to IPv4.
bool ServerAddrResolves(BroadcastNetwork& net, std::string_view server_addr);

// The broadcast task's state and one tick of it. Tick runs on one thread at
// a time (the task's); it reads the settings service of the registry.
class Broadcaster {
 public:
  Broadcaster(std::shared_ptr<BroadcastNetwork> net, const Clock& clock)
      : net_(std::move(net)), clock_(clock) {}

  // One tick: reads the setting and, when a pass is due, sends one datagram
  // per network. Throws the registry's programming error when no settings
  // service is registered.
  void Tick(const Context& ctx);
  // Tick with every failure logged at WARN.
  void GuardedTick(const Context& ctx);

 private:
  std::shared_ptr<BroadcastNetwork> net_;
  const Clock& clock_;
  int64_t last_pass_ = 0;  // Unix seconds; only the ticking thread
};

// Registers the setting (Add) and, when that succeeds, runs `broadcaster`'s
// GuardedTick every second on `timer` until the timer stops. Returns the
// registration's error.
Status initBroadcast(const Context& ctx, Timer& timer,
                     std::shared_ptr<Broadcaster> broadcaster);

}  // namespace vek::iot::kx
