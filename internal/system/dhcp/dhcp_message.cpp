/*
 * Converts DHCPv4 messages between wire bytes and the Message struct, and formats or parses the
 * addresses they carry. Parse checks length and cookie first, then reads the fixed header by
 * offset and gathers the options into a map; Serialize writes the same layout back in the same
 * field order. The big-endian helpers serve both directions, so numbers inside Message are in host
 * order.
 */
#include "internal/system/dhcp/dhcp_message.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace vek::dhcp {
namespace {

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

// The caller must ensure that at + 3 is inside s. Each byte goes through uint8_t first, since a
// signed char of 0x80 or more would otherwise spread its sign over the higher bytes.
uint32_t Get32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) |
         (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}
// Appends the high byte first: 3600 (0x0e10) becomes 00 00 0e 10.
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kDiscover:
      return "DISCOVER";
    case MessageType::kOffer:
      return "OFFER";
    case MessageType::kRequest:
      return "REQUEST";
    case MessageType::kDecline:
      return "DECLINE";
    case MessageType::kAck:
      return "ACK";
    case MessageType::kNak:
      return "NAK";
    case MessageType::kRelease:
      return "RELEASE";
    case MessageType::kInform:
      return "INFORM";
    default:
      return fmt::format("UNKNOWN({})", static_cast<int>(t));
  }
}

MessageType Message::Type() const {
  auto it = options.find(opt::kMessageType);
  // A type option must be exactly one byte. If it came twice, Parse has joined both into two
  // bytes, and the message counts as having no type.
  if (it == options.end() || it->second.size() != 1) return MessageType::kNone;
  return static_cast<MessageType>(static_cast<uint8_t>(it->second[0]));
}

Mac Message::ClientMac() const {
  Mac mac{};
  // Takes the first 6 of the 16 chaddr bytes whatever hlen says.
  std::memcpy(mac.data(), chaddr.data(), mac.size());
  return mac;
}

void Message::SetClientMac(const Mac& mac) {
  // Clears the ten bytes behind the MAC, which would otherwise keep old content and be sent by
  // Serialize.
  chaddr.fill(0);
  std::memcpy(chaddr.data(), mac.data(), mac.size());
  htype = 1;
  hlen = 6;
}

std::optional<uint32_t> Message::IpOption(uint8_t code) const {
  auto it = options.find(code);
  // Only a value of exactly four bytes counts; an option listing two addresses (8 bytes) gives
  // nullopt.
  if (it == options.end() || it->second.size() != 4) return std::nullopt;
  return Get32(it->second, 0);
}

void Message::SetIpOption(uint8_t code, uint32_t ip) {
  SetUint32Option(code, ip);
}

void Message::SetUint32Option(uint8_t code, uint32_t v) {
  std::string s;
  Put32(s, v);
  options[code] = s;
}

Result<Message> Parse(std::string_view d) {
  // At least 236 + 4 = 240 bytes are needed; the cookie comparison and the fixed offsets below
  // rely on this check.
  if (d.size() < kHeaderSize + 4) {
    return Errorf(Code::kInvalidRequest, "dhcp message too short ({} bytes)",
                  d.size());
  }
  if (std::memcmp(d.data() + kHeaderSize, kCookie, 4) != 0) {
    return Error(Code::kInvalidRequest, "dhcp message has no magic cookie");
  }
  Message m;
  m.op = uint8_t(d[0]);
  m.htype = uint8_t(d[1]);
  m.hlen = uint8_t(d[2]);
  m.hops = uint8_t(d[3]);
  m.xid = Get32(d, 4);
  m.secs = Get16(d, 8);
  m.flags = Get16(d, 10);
  m.ciaddr = Get32(d, 12);
  m.yiaddr = Get32(d, 16);
  m.siaddr = Get32(d, 20);
  m.giaddr = Get32(d, 24);
  std::memcpy(m.chaddr.data(), d.data() + 28, 16);
  std::memcpy(m.sname.data(), d.data() + 44, 64);
  std::memcpy(m.file.data(), d.data() + 108, 128);
  size_t i = kHeaderSize + 4;
  while (i < d.size()) {
    uint8_t code = uint8_t(d[i++]);
    // Pad and end are single bytes without a length, so both must be handled before the length is
    // read.
    if (code == opt::kPad) continue;
    if (code == opt::kEnd) break;
    if (i >= d.size())
      return Errorf(Code::kInvalidRequest, "dhcp option {} has no length",
                    code);
    size_t len = uint8_t(d[i++]);
    // For example, 240 bytes followed by 35 05 01 give i = 242 and len = 5, and 247 exceeds the
    // size of 243.
    if (i + len > d.size())
      return Errorf(Code::kInvalidRequest, "dhcp option {} runs past the end",
                    code);
    // Appending rejoins a value split over several options; an option of length 0 still creates an
    // entry.
    m.options[code] += std::string(d.substr(i, len));
    i += len;
  }
  return m;
}

std::string Serialize(const Message& m) {
  std::string s;
  s.reserve(300);
  s.push_back(static_cast<char>(m.op));
  s.push_back(static_cast<char>(m.htype));
  s.push_back(static_cast<char>(m.hlen));
  s.push_back(static_cast<char>(m.hops));
  Put32(s, m.xid);
  Put16(s, m.secs);
  Put16(s, m.flags);
  Put32(s, m.ciaddr);
  Put32(s, m.yiaddr);
  Put32(s, m.siaddr);
  Put32(s, m.giaddr);
  s.append(reinterpret_cast<const char*>(m.chaddr.data()), m.chaddr.size());
  s.append(reinterpret_cast<const char*>(m.sname.data()), m.sname.size());
  s.append(reinterpret_cast<const char*>(m.file.data()), m.file.size());
  s.append(reinterpret_cast<const char*>(kCookie), 4);
  for (const auto& [code, value] : m.options) {
    // These codes have no length byte on the wire, and an end code written here would hide the
    // options after it.
    if (code == opt::kPad || code == opt::kEnd) continue;
    // Long values are split into several options of the same code.
    size_t at = 0;
    // The body runs at least once, so an empty value is still written as code and length 0. A
    // value of 300 bytes becomes parts of 255 and 45.
    do {
      size_t n = std::min<size_t>(255, value.size() - at);
      s.push_back(static_cast<char>(code));
      s.push_back(static_cast<char>(n));
      s.append(value, at, n);
      at += n;
    } while (at < value.size());
  }
  s.push_back(static_cast<char>(opt::kEnd));
  // The zeros come after the end option, where Parse no longer looks; longer messages are left as
  // they are.
  if (s.size() < 300) s.resize(300, '\0');
  return s;
}

std::string IpToString(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff,
                     (ip >> 8) & 0xff, ip & 0xff);
}

std::optional<uint32_t> ParseIp(std::string_view text) {
  std::string s(text);
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // takes only the full four-part form.
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string MacToString(const Mac& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0],
                     mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace vek::dhcp
