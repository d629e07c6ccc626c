// The MQTT 3.1.1 wire format (with 3.1 accepted on CONNECT): fixed header,
// remaining length, and the packets a broker and a client read and write.
//
// Parsers take the body of one packet (the bytes after the fixed header) and
// fail with kInvalidRequest when the packet is malformed or breaks a rule that
// obliges the server to close the connection. ParseConnect fails with
// kNotSupported when the protocol level is not one we speak (the caller then
// answers CONNACK 1). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length four bytes can hold.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

struct FixedHeader {
  uint8_t type = 0;   // upper nibble of the first byte
  uint8_t flags = 0;  // lower nibble
  uint32_t remaining_length = 0;
  uint8_t header_size = 0;  // 2..5 bytes
};

enum class HeaderStatus { kOk, kIncomplete, kMalformed };

// Reads a fixed header from the start of `data`. kIncomplete when more bytes
// are needed, kMalformed when the remaining length runs past four bytes.
HeaderStatus ParseFixedHeader(std::span<const uint8_t> data, FixedHeader* out);

// Appends the variable-length encoding of `n` (n <= kMaxRemainingLength).
void AppendRemainingLength(std::string* out, uint32_t n);

// Checks the fixed-header flags that MQTT 3.1.1 fixes for each packet type
// (PUBLISH's are checked by ParsePublish).
Status CheckFixedFlags(const FixedHeader& h);

enum class ProtocolLevel : uint8_t { kV31 = 3, kV311 = 4 };

struct ConnectPacket {
  ProtocolLevel level = ProtocolLevel::kV311;
  bool clean_session = true;
  uint16_t keep_alive_sec = 0;
  std::string client_id;
  bool has_will = false;
  uint8_t will_qos = 0;
  bool will_retain = false;
  std::string will_topic;
  std::string will_payload;
  // Username and password are read for well-formedness and then dropped: the
  // broker admits anonymous clients, and the password must not linger.
};

Result<ConnectPacket> ParseConnect(std::span<const uint8_t> body);

struct PublishPacket {
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;
  std::string_view topic;    // points into the parsed body
  std::string_view payload;  // points into the parsed body
};

Result<PublishPacket> ParsePublish(uint8_t flags,
                                   std::span<const uint8_t> body);

struct SubscribePacket {
  uint16_t packet_id = 0;
  struct Entry {
    std::string filter;
    uint8_t requested_qos = 0;
  };
  std::vector<Entry> entries;
};

Result<SubscribePacket> ParseSubscribe(std::span<const uint8_t> body);

struct UnsubscribePacket {
  uint16_t packet_id = 0;
  std::vector<std::string> filters;
};

Result<UnsubscribePacket> ParseUnsubscribe(std::span<const uint8_t> body);

// The packet id of PUBACK, PUBREC, PUBREL or PUBCOMP (body of exactly two
// bytes).
Result<uint16_t> ParseAckId(std::span<const uint8_t> body);

// Encoders return a whole packet, fixed header included.
std::string EncodeConnack(bool session_present, uint8_t return_code);
std::string EncodeAck(PacketType type,
                      uint16_t packet_id);  // PUBACK..PUBCOMP, UNSUBACK
std::string EncodeSuback(uint16_t packet_id,
                         std::span<const uint8_t> return_codes);
std::string EncodePingresp();
// A QoS 0 PUBLISH.
std::string EncodePublish(std::string_view topic, std::string_view payload,
                          bool retain);

// ---- the client's side ----

// CONNECT of MQTT 3.1.1 without will, user name or password.
std::string EncodeConnect(std::string_view client_id, bool clean_session,
                          uint16_t keep_alive_sec);
// A PUBLISH of any QoS; `packet_id` is ignored for QoS 0.
std::string EncodeQosPublish(std::string_view topic, std::string_view payload,
                             uint8_t qos, bool retain, uint16_t packet_id);
// SUBSCRIBE and UNSUBSCRIBE of one filter.
std::string EncodeSubscribe(uint16_t packet_id, std::string_view filter,
                            uint8_t qos);
std::string EncodeUnsubscribe(uint16_t packet_id, std::string_view filter);
std::string EncodePingreq();
std::string EncodeDisconnect();

struct ConnackPacket {
  bool session_present = false;
  uint8_t return_code = 0;
};
Result<ConnackPacket> ParseConnack(std::span<const uint8_t> body);

struct SubackPacket {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes;
};
Result<SubackPacket> ParseSuback(std::span<const uint8_t> body);

}  // namespace vek::mqtt
