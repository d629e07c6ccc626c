// DHCPv4 messages: the fixed header, the magic cookie and the options.
//
// Addresses are held as host-order 32-bit numbers (first octet of the dotted
// form in the highest byte). Parsing never reads past the datagram; every
// malformed datagram is a coded error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::dhcp {

enum class MessageType : uint8_t {
  kNone = 0,
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

// The name of a message type ("DISCOVER", ...), "UNKNOWN(n)" otherwise.
std::string MessageTypeName(MessageType t);

namespace opt {
inline constexpr uint8_t kPad = 0;
inline constexpr uint8_t kSubnetMask = 1;
inline constexpr uint8_t kRouter = 3;
inline constexpr uint8_t kDns = 6;
inline constexpr uint8_t kRequestedIp = 50;
inline constexpr uint8_t kLeaseTime = 51;
inline constexpr uint8_t kMessageType = 53;
inline constexpr uint8_t kServerId = 54;
inline constexpr uint8_t kEnd = 255;
}  // namespace opt

using Mac = std::array<uint8_t, 6>;

struct Message {
  uint8_t op = 1;  // 1 request, 2 reply
  uint8_t htype = 1;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;  // bit 15: broadcast
  uint32_t ciaddr = 0;
  uint32_t yiaddr = 0;
  uint32_t siaddr = 0;
  uint32_t giaddr = 0;
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // Options by code; a code given more than once is concatenated (RFC 3396).
  std::map<uint8_t, std::string> options;

  MessageType Type() const;
  Mac ClientMac() const;
  void SetClientMac(const Mac& mac);
  std::optional<uint32_t> IpOption(uint8_t code) const;
  void SetIpOption(uint8_t code, uint32_t ip);
  void SetUint32Option(uint8_t code, uint32_t v);
  void SetType(MessageType t) {
    options[opt::kMessageType] = std::string(1, static_cast<char>(t));
  }
  bool Broadcast() const { return (flags & 0x8000) != 0; }
};

inline constexpr uint16_t kBroadcastFlag = 0x8000;
inline constexpr size_t kHeaderSize = 236;

// Fails with kInvalidRequest when the datagram is shorter than the header and
// cookie, the cookie is wrong, or an option runs past the end.
Result<Message> Parse(std::string_view datagram);
// Header, cookie, options in code order, end option; padded to 300 bytes.
std::string Serialize(const Message& m);

// "a.b.c.d" of a host-order address.
std::string IpToString(uint32_t ip);
// The address of a dotted text; nullopt when it is no IPv4 address.
std::optional<uint32_t> ParseIp(std::string_view text);
std::string MacToString(const Mac& mac);

}  // namespace vek::dhcp
