/*
 * Announces the server address on the local IPv4 networks, driven by a timer job that ends in
 * Tick. Tick reads the setting, returns early unless a pass is due, and then passes data down a
 * chain: usable addresses, groups keyed by "network/prefix", and a broadcast address computed back
 * from each key. Only the first address of a group sends, so a network gets one datagram even when
 * the host has several addresses on it. The time of the last pass is the only state that changes
 * between ticks.
 */
#include "internal/iot/protocol/kx/broadcast.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <set>

#include "common/core/log.h"
#include "common/core/trim.h"
#include "internal/iot/consts/setting_keys.h"
#include "internal/service/services.h"

namespace vek::iot::kx {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVirtualNames[] = {
    "docker", "veth", "vmware", "k8s",    "cni",
    "tun",    "tap",  "vpn",    "hyperv", "loopback"};

// Longer intervals than this (about 34,800 years) are taken as this, so that
// adding one to a time cannot overflow.
constexpr int64_t kMaxInterval = int64_t{1} << 40;

std::string Dotted(const std::array<uint8_t, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

bool IsMappedIpv4(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(kPrefix, kPrefix + 12, ip.begin());
}

// The IPv4 form of 4 bytes or of the IPv4-mapped 16-byte form.
std::optional<std::array<uint8_t, 4>> AsIpv4(const std::vector<uint8_t>& ip) {
  if (ip.size() != 4 && !IsMappedIpv4(ip)) return std::nullopt;
  // The mapped form keeps the IPv4 address in its last four bytes, so counting from the end serves
  // both lengths.
  std::array<uint8_t, 4> out;
  std::copy(ip.end() - 4, ip.end(), out.begin());
  return out;
}

// The last four bytes of a 4- or 16-byte mask.
std::optional<std::array<uint8_t, 4>> Mask4(const std::vector<uint8_t>& mask) {
  // The first twelve bytes of a 16-byte mask are dropped unchecked.
  if (mask.size() != 4 && mask.size() != 16) return std::nullopt;
  std::array<uint8_t, 4> out;
  std::copy(mask.end() - 4, mask.end(), out.begin());
  return out;
}

// Leading ones of a contiguous mask, else 0.
int PrefixLength(const std::array<uint8_t, 4>& mask) {
  const uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) |
                     (uint32_t{mask[2]} << 8) | mask[3];
  const int ones = std::countl_one(m);
  const uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == want ? ones : 0;
}

// The canonical text of an IP address, or nullopt when `text` is none:
// dotted for IPv4 and IPv4-mapped IPv6, else the shortest IPv6 form.
std::optional<std::string> CanonicalIp(const std::string& text) {
  std::array<uint8_t, 4> v4;
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return Dotted(v4);
  std::vector<uint8_t> v6(16);
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
  if (auto mapped = AsIpv4(v6)) return Dotted(*mapped);
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, v6.data(), buf, sizeof buf) == nullptr)
    return std::nullopt;
  return std::string(buf);
}

// "localIps": empty, or the pieces between commas of the trimmed text.
std::vector<std::string> ConfiguredIps(const Json& cfg) {
  auto it = cfg.find("localIps");
  if (it == cfg.end() || !it->is_string()) return {};
  const std::string_view text = Trim(it->get_ref<const std::string&>());
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "interval" in seconds; zero, negative, missing or not a number: 10.
int64_t Period(const Json& cfg) {
  auto it = cfg.find("interval");
  int64_t v = 0;
  if (it == cfg.end()) {
    v = 0;
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    v = kMaxInterval;  // only above the signed range
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    // The limit is tested on the double, since casting a value outside the int64_t range is
    // undefined. NaN fails both tests and becomes 0. Fractions are cut: 2.9 gives 2, while 0.5
    // gives 0 and so the default.
    v = d >= static_cast<double>(kMaxInterval) ? kMaxInterval
        : d > 0                                ? static_cast<int64_t>(d)
                                               : 0;
  }
  if (v <= 0) return kDefaultBroadcastInterval;
  return std::min(v, kMaxInterval);
}

}  // namespace

system::Config BroadcastServerAddressConfig() {
  return {consts::kBroadcastServerAddressKey,
          {{"enable", false},
           {"localIps", ""},
           {"serverAddr", ""},
           {"interval", kDefaultBroadcastInterval}},
          {{"name", "broadcast.server.address"}}};
}

bool containsIgnoreCase(std::string_view text, std::string_view part) {
  // Folds only A to Z, so the result does not depend on the locale.
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // An empty `part` is found in any text except an empty one, where the start already equals the
  // end.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) !=
         text.end();
}

bool isVirtualInterface(std::string_view name) {
  return std::any_of(
      std::begin(kVirtualNames), std::end(kVirtualNames),
      [&](std::string_view v) { return containsIgnoreCase(name, v); });
}

Result<std::vector<LocalIp>> getValidLocalIPs(
    BroadcastNetwork& net, const std::vector<std::string>& configured) {
  ASSIGN_OR_RETURN(std::vector<NetInterface> ifaces, net.Interfaces());
  // Holds canonical texts, so different spellings of one address match; pieces that are not IP
  // addresses are skipped.
  std::set<std::string> wanted;
  for (const auto& text : configured) {
    if (auto canonical = CanonicalIp(text))
      wanted.insert(std::move(*canonical));
  }
  std::vector<LocalIp> out;
  // Something was configured but nothing parsed. Without this return the empty set would mean "no
  // filter" below, and every usable address would be chosen.
  if (!configured.empty() && wanted.empty()) return out;
  for (const auto& iface : ifaces) {
    if (!iface.up || isVirtualInterface(iface.name)) continue;
    for (const auto& a : iface.addrs) {
      if (a.mask.empty()) continue;
      const auto v4 = AsIpv4(a.ip);
      // The virtual names do not match an interface called "lo", so loopback is recognized by its
      // first byte.
      if (!v4 || (*v4)[0] == 127) continue;
      std::string text = Dotted(*v4);
      if (!wanted.empty() && !wanted.contains(text)) continue;
      out.push_back({std::move(text), a});
    }
  }
  return out;
}

std::optional<std::array<uint8_t, 4>> getNetworkAddress(
    const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
  const auto v4 = AsIpv4(ip);
  const auto m4 = Mask4(mask);
  if (!v4 || !m4) return std::nullopt;
  std::array<uint8_t, 4> net;
  for (size_t i = 0; i < 4; ++i) net[i] = (*v4)[i] & (*m4)[i];
  return net;
}

std::vector<std::pair<std::string, std::vector<std::string>>> groupIPsByNetwork(
    const std::vector<LocalIp>& ips) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& ip : ips) {
    const auto net = getNetworkAddress(ip.addr.ip, ip.addr.mask);
    if (!net) continue;
    // Mask4 can be dereferenced here because getNetworkAddress returns a value only when the mask
    // converts. A non-contiguous mask gives prefix 0, so its group is sent to 255.255.255.255.
    const std::string key =
        fmt::format("{}/{}", Dotted(*net), PrefixLength(*Mask4(ip.addr.mask)));
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {}});
      // push_back may move the elements, so the iterator is taken again.
      it = groups.end() - 1;
    }
    it->second.push_back(ip.text);
  }
  return groups;
}

Result<std::string> getBroadcastAddress(std::string_view key) {
  const size_t slash = key.find('/');
  const std::string ip(key.substr(0, slash));
  std::array<uint8_t, 4> net;
  int prefix = -1;
  if (slash != std::string_view::npos) {
    const std::string_view p = key.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The whole text after the slash must be the number: "24x", "024" and an empty prefix are
    // refused here. A minus sign does parse, and the range check below refuses it.
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() ||
        (p.size() > 1 && p[0] == '0'))
      prefix = -1;
  }
  if (prefix < 0 || prefix > 32 ||
      ::inet_pton(AF_INET, ip.c_str(), net.data()) != 1) {
    return Error(Code::kInvalidParameter,
                 fmt::format("invalid CIDR address: {}", key));
  }
  // Prefix 0 is handled apart, since a shift by 32 is undefined.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  std::array<uint8_t, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    const auto m = static_cast<uint8_t>(mask >> (24 - 8 * i));
    out[i] = static_cast<uint8_t>((net[i] & m) | ~m);
  }
  return Dotted(out);
}

std::string BroadcastPayload(std::string_view local_ip,
                             std::string_view server_addr) {
  if (!server_addr.empty())
    return fmt::format("{}{}", kServerAddrPrefix, server_addr);
  return fmt::format("{}{}:{}", kServerAddrPrefix, local_ip, kAnnouncedPort);
}

Status sendNetworkBroadcast(BroadcastNetwork& net, const std::string& local_ip,
                            const std::string& dest_ip, uint16_t port,
                            std::string_view server_addr) {
  return net.Send(local_ip, dest_ip, port,
                  BroadcastPayload(local_ip, server_addr));
}

bool ServerAddrResolves(BroadcastNetwork& net, std::string_view server_addr) {
  std::string_view host;
  std::string_view port;
  if (!server_addr.empty() && server_addr.front() == '[') {
    // The bracketed form needs a colon straight after the bracket: "[host]:80" splits into "host"
    // and "80".
    const size_t close = server_addr.find(']');
    if (close == std::string_view::npos || close + 1 >= server_addr.size() ||
        server_addr[close + 1] != ':')
      return false;
    host = server_addr.substr(1, close - 1);
    port = server_addr.substr(close + 2);
  } else {
    const size_t colon = server_addr.find(':');
    // Exactly one colon is allowed without brackets, so a bare IPv6 address is refused instead of
    // being split at the wrong place.
    if (colon == std::string_view::npos ||
        server_addr.find(':', colon + 1) != std::string_view::npos)
      return false;
    host = server_addr.substr(0, colon);
    port = server_addr.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return false;
  }
  const std::string h(host);
  in_addr dotted{};
  // An empty or dotted host is settled here without asking the network object; only other names
  // reach the resolver.
  return h.empty() || ::inet_pton(AF_INET, h.c_str(), &dotted) == 1 ||
         net.ResolvesToIpv4(h);
}

void Broadcaster::Tick(const Context& ctx) {
  IConfig& config = service::Config();
  system::QueryConfigOutput out;
  if (!config.QueryCacheConfig(ctx, {{consts::kBroadcastServerAddressKey}, ""},
                               out) ||
      out.records.empty()) {
    return;
  }
  const Json& cfg = out.records.front().value;
  if (!cfg.is_object()) return;
  // Only a JSON true counts; a missing key or the string "true" leaves the broadcast off.
  if (auto on = cfg.find("enable"); on == cfg.end() || *on != true) return;
  std::string server_addr;
  // A missing or null value acts like an empty one, while any other non-string value stops the
  // tick.
  if (auto it = cfg.find("serverAddr"); it != cfg.end() && !it->is_null()) {
    if (!it->is_string()) return;
    server_addr = it->get<std::string>();
  }
  if (!server_addr.empty() && !ServerAddrResolves(*net_, server_addr)) return;
  const int64_t now = clock_.NowSec();
  // With the last pass at 1000 and interval 10, ticks up to 1009 return and the one at 1010 sends.
  // The start value 0 makes the first usable tick due at once. The interval comes from the setting
  // just read, so a change counts immediately; Period's upper limit keeps the sum from
  // overflowing.
  if (now < last_pass_ + Period(cfg)) return;
  auto ips = getValidLocalIPs(*net_, ConfiguredIps(cfg));
  if (!ips || ips->empty()) return;
  for (const auto& [key, addrs] : groupIPsByNetwork(*ips)) {
    // Each group was created together with its first address, so front() below is valid.
    auto dest = getBroadcastAddress(key);
    if (!dest) continue;
    // A network whose send fails is tried again at the next pass.
    (void)sendNetworkBroadcast(*net_, addrs.front(), *dest, kBroadcastPort,
                               server_addr);
  }
  last_pass_ = now;
}

void Broadcaster::GuardedTick(const Context& ctx) {
  try {
    Tick(ctx);
  } catch (const std::exception& e) {
    VLOG_WARN("broadcast server addr expect {}", e.what());
  } catch (...) {
    VLOG_WARN("broadcast server addr expect {}", "unknown exception");
  }
}

Status initBroadcast(const Context& ctx, Timer& timer,
                     std::shared_ptr<Broadcaster> broadcaster) {
  RETURN_IF_ERROR(
      service::Config().Add(ctx, {{BroadcastServerAddressConfig()}}));
  // The job owns a copy of the context and a share of the broadcaster, so both stay alive as long
  // as the job does, whatever the caller releases.
  timer.Add("broadcast server addr", 1s, [ctx, b = std::move(broadcaster)] {
    b->GuardedTick(ctx);
    return true;
  });
  return OkStatus();
}

}  // namespace vek::iot::kx
