/*
 * Translates MQTT control packets between wire bytes and structs, in both directions. Bytes from
 * the stream go first to ParseFixedHeader, which finds the packet's type, flags and length;
 * CheckFixedFlags and the parser for that type then work on the complete body. The body parsers
 * with variable fields pull them in wire order through one bounds-checked Reader and give up at
 * the first error. The encoders build a whole packet, fixed header included, in one string. No
 * state is kept between calls, so callers track partial input and the session themselves.
 */
#include "common/mqtt/broker/packet.h"

#include "common/mqtt/broker/topic.h"

namespace vek::mqtt {
namespace {

Error Malformed(std::string_view what) {
  return Error(Code::kInvalidRequest,
               fmt::format("malformed packet: {}", what));
}

// Sequential reader over a packet body; every read checks the bounds.
class Reader {
 public:
  // The reader holds only a view, so the strings returned by Bytes, Utf8 and Rest point into the
  // caller's buffer and are valid only as long as it is.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }

  Result<uint8_t> Byte() {
    if (remaining() < 1) return Malformed("truncated");
    return data_[pos_++];
  }
  Result<uint16_t> U16() {
    if (remaining() < 2) return Malformed("truncated");
    // High byte first: 0x01 0x2C gives 300.
    const uint16_t v =
        static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // A length-prefixed binary field.
  Result<std::string_view> Bytes() {
    ASSIGN_OR_RETURN(const uint16_t len, U16());
    // The prefix is already consumed when this fails. Parsers return at once on an error, so the
    // position is not wound back.
    if (remaining() < len) return Malformed("field runs past the packet");
    std::string_view v(reinterpret_cast<const char*>(data_.data()) + pos_, len);
    pos_ += len;
    return v;
  }
  // A length-prefixed UTF-8 string.
  Result<std::string_view> Utf8() {
    ASSIGN_OR_RETURN(const std::string_view v, Bytes());
    if (!IsValidMqttUtf8(v)) return Malformed("invalid UTF-8 string");
    return v;
  }
  // Cannot fail: with nothing left it returns an empty view, which is how an empty publish payload
  // comes out.
  std::string_view Rest() {
    std::string_view v(reinterpret_cast<const char*>(data_.data()) + pos_,
                       remaining());
    pos_ = data_.size();
    return v;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

void AppendU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

// Decodes the length as base-128 digits, lowest first, with the top bit meaning that another digit
// follows. After the type byte, 0xC1 0x02 gives 65 + 2 * 128 = 321 and a header_size of 3. The out
// parameter is written only on kOk.
HeaderStatus ParseFixedHeader(std::span<const uint8_t> data, FixedHeader* out) {
  if (data.size() < 2) return HeaderStatus::kIncomplete;
  uint32_t value = 0;
  uint32_t multiplier = 1;
  for (size_t i = 1; i <= 4; ++i) {
    // The length may be cut between two reads. Nothing is remembered, so the caller tries again
    // from the type byte once more has arrived.
    if (i >= data.size()) return HeaderStatus::kIncomplete;
    const uint8_t b = data[i];
    value += (b & 0x7F) * multiplier;
    if ((b & 0x80) == 0) {
      out->type = data[0] >> 4;
      out->flags = data[0] & 0x0F;
      out->remaining_length = value;
      out->header_size = static_cast<uint8_t>(i + 1);
      return HeaderStatus::kOk;
    }
    multiplier *= 128;
  }
  // Reached when the fourth length byte still announces a fifth. Four digits hold at most
  // 268,435,455, so neither value nor multiplier overflows 32 bits.
  return HeaderStatus::kMalformed;
}

// The inverse of the loop in ParseFixedHeader: 321 becomes 0xC1 0x02. The body runs before the
// test so that 0 still yields its one byte. Values up to 268,435,455 fit the four bytes the parser
// accepts.
void AppendRemainingLength(std::string* out, uint32_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out->push_back(static_cast<char>(b));
  } while (n > 0);
}

Status CheckFixedFlags(const FixedHeader& h) {
  uint8_t want = 0;
  switch (static_cast<PacketType>(h.type)) {
    case PacketType::kPublish:
      // Here the flags carry DUP, QoS and retain, which ParsePublish checks.
      return OkStatus();
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      want = 0x02;
      break;
    // Unknown types also land here and pass with zero flags; rejecting the type is left to the
    // caller.
    default:
      want = 0;
  }
  if (h.flags != want) {
    return Error(Code::kInvalidRequest,
                 fmt::format("malformed packet: flags {:#x} on packet type {}",
                             h.flags, h.type));
  }
  return OkStatus();
}

// The error code matters to the connection: kNotSupported is answered with a CONNACK before
// closing, while other errors close without a reply. The level is therefore judged before any
// later field can fail as malformed.
Result<ConnectPacket> ParseConnect(std::span<const uint8_t> body) {
  Reader r(body);
  ASSIGN_OR_RETURN(const std::string_view name, r.Bytes());
  ASSIGN_OR_RETURN(const uint8_t level, r.Byte());
  ConnectPacket p;
  if (name == "MQTT") {
    if (level != 4) {
      return Error(Code::kNotSupported,
                   fmt::format("protocol level {} not supported", level));
    }
    p.level = ProtocolLevel::kV311;
  } else if (name == "MQIsdp") {
    if (level != 3) {
      return Error(Code::kNotSupported,
                   fmt::format("protocol level {} not supported", level));
    }
    p.level = ProtocolLevel::kV31;
  } else {
    return Malformed("unknown protocol name");
  }
  ASSIGN_OR_RETURN(const uint8_t flags, r.Byte());
  if (flags & 0x01) return Malformed("reserved connect flag set");
  // For example, flags 0x2E mean a clean session and a retained will with QoS 1, without user name
  // or password.
  p.clean_session = flags & 0x02;
  p.has_will = flags & 0x04;
  p.will_qos = (flags >> 3) & 0x03;
  p.will_retain = flags & 0x20;
  const bool has_password = flags & 0x40;
  const bool has_username = flags & 0x80;
  if (!p.has_will && (p.will_qos != 0 || p.will_retain)) {
    return Malformed("will QoS or retain without a will");
  }
  if (p.will_qos == 3) return Malformed("will QoS 3");
  // Only 3.1.1 is held to this; a 3.1 client may send a password alone, which is then read below.
  if (has_password && !has_username && p.level == ProtocolLevel::kV311) {
    return Malformed("password without user name");
  }
  ASSIGN_OR_RETURN(p.keep_alive_sec, r.U16());
  ASSIGN_OR_RETURN(const std::string_view client_id, r.Utf8());
  p.client_id = std::string(client_id);
  // The optional fields have no tags. The flags alone tell which are present, so they must be read
  // in exactly this order.
  if (p.has_will) {
    ASSIGN_OR_RETURN(const std::string_view topic, r.Utf8());
    if (!IsValidTopicName(topic)) return Malformed("invalid will topic");
    p.will_topic = std::string(topic);
    ASSIGN_OR_RETURN(const std::string_view payload, r.Bytes());
    p.will_payload = std::string(payload);
  }
  if (has_username) {
    // Read to check it and move past it; the value is not kept in the packet.
    ASSIGN_OR_RETURN(const std::string_view user, r.Utf8());
    (void)user;
  }
  if (has_password) {
    ASSIGN_OR_RETURN(const std::string_view password, r.Bytes());
    (void)password;
  }
  if (r.remaining() != 0) return Malformed("bytes after the connect payload");
  return p;
}

Result<PublishPacket> ParsePublish(uint8_t flags,
                                   std::span<const uint8_t> body) {
  PublishPacket p;
  p.retain = flags & 0x01;
  p.qos = (flags >> 1) & 0x03;
  p.dup = flags & 0x08;
  if (p.qos == 3) return Malformed("publish QoS 3");
  Reader r(body);
  ASSIGN_OR_RETURN(p.topic, r.Utf8());
  if (!IsValidTopicName(p.topic)) return Malformed("invalid publish topic");
  // A QoS 0 publish has no packet id; reading one would swallow the first two payload bytes.
  if (p.qos > 0) {
    ASSIGN_OR_RETURN(p.packet_id, r.U16());
    if (p.packet_id == 0) return Malformed("packet id 0");
  }
  p.payload = r.Rest();
  return p;
}

// One bad entry fails the whole packet. Filters are checked here only as UTF-8, not for wildcard
// syntax.
Result<SubscribePacket> ParseSubscribe(std::span<const uint8_t> body) {
  Reader r(body);
  SubscribePacket p;
  ASSIGN_OR_RETURN(p.packet_id, r.U16());
  if (p.packet_id == 0) return Malformed("packet id 0");
  while (r.remaining() > 0) {
    ASSIGN_OR_RETURN(const std::string_view filter, r.Utf8());
    ASSIGN_OR_RETURN(const uint8_t qos, r.Byte());
    // The whole byte is compared, so set upper bits are refused too: 0x05 fails although its low
    // two bits say 1.
    if (qos > 2) return Malformed("requested QoS byte out of range");
    p.entries.push_back({std::string(filter), qos});
  }
  if (p.entries.empty()) return Malformed("subscribe without a topic filter");
  return p;
}

Result<UnsubscribePacket> ParseUnsubscribe(std::span<const uint8_t> body) {
  Reader r(body);
  UnsubscribePacket p;
  ASSIGN_OR_RETURN(p.packet_id, r.U16());
  if (p.packet_id == 0) return Malformed("packet id 0");
  while (r.remaining() > 0) {
    ASSIGN_OR_RETURN(const std::string_view filter, r.Utf8());
    p.filters.emplace_back(filter);
  }
  if (p.filters.empty()) return Malformed("unsubscribe without a topic filter");
  return p;
}

Result<uint16_t> ParseAckId(std::span<const uint8_t> body) {
  if (body.size() != 2) return Malformed("acknowledgement length");
  return static_cast<uint16_t>(body[0] << 8 | body[1]);
}

std::string EncodeConnack(bool session_present, uint8_t return_code) {
  return std::string{0x20, 0x02, static_cast<char>(session_present ? 1 : 0),
                     static_cast<char>(return_code)};
}

std::string EncodeAck(PacketType type, uint16_t packet_id) {
  // PUBREL must carry flags 0x02, as CheckFixedFlags demands, giving 0x62.
  const uint8_t first = static_cast<uint8_t>(type) << 4 |
                        (type == PacketType::kPubrel ? 0x02 : 0);
  std::string out{static_cast<char>(first), 0x02};
  AppendU16(&out, packet_id);
  return out;
}

std::string EncodeSuback(uint16_t packet_id,
                         std::span<const uint8_t> return_codes) {
  // Where char is signed, 0x90 does not fit it, and braces reject a narrowing constant without the
  // cast.
  std::string out{static_cast<char>(0x90)};
  AppendRemainingLength(&out, static_cast<uint32_t>(2 + return_codes.size()));
  AppendU16(&out, packet_id);
  for (uint8_t c : return_codes) out.push_back(static_cast<char>(c));
  return out;
}

std::string EncodePingresp() {
  // The braces make a two-character string, so the zero is a length byte and not a terminator.
  return std::string{static_cast<char>(0xD0), 0x00};
}

std::string EncodePublish(std::string_view topic, std::string_view payload,
                          bool retain) {
  return EncodeQosPublish(topic, payload, 0, retain, 0);
}

std::string EncodeQosPublish(std::string_view topic, std::string_view payload,
                             uint8_t qos, bool retain, uint16_t packet_id) {
  const size_t id_size = qos > 0 ? 2 : 0;
  std::string out;
  // Seven is the type byte, up to four length bytes and the topic's two-byte length.
  out.reserve(7 + id_size + topic.size() + payload.size());
  out.push_back(static_cast<char>(0x30 | (qos & 0x03) << 1 | (retain ? 1 : 0)));
  // Topic "a/b" with payload "ping" at QoS 1 gives 2 + 3 + 2 + 4 = 11.
  AppendRemainingLength(
      &out, static_cast<uint32_t>(2 + topic.size() + id_size + payload.size()));
  AppendU16(&out, static_cast<uint16_t>(topic.size()));
  out.append(topic);
  if (qos > 0) AppendU16(&out, packet_id);
  out.append(payload);
  return out;
}

std::string EncodeConnect(std::string_view client_id, bool clean_session,
                          uint16_t keep_alive_sec) {
  // The body is built first because its size has to precede it.
  std::string body;
  AppendU16(&body, 4);
  body.append("MQTT");
  body.push_back(4);  // protocol level of 3.1.1
  body.push_back(clean_session ? 0x02 : 0x00);
  AppendU16(&body, keep_alive_sec);
  AppendU16(&body, static_cast<uint16_t>(client_id.size()));
  body.append(client_id);
  std::string out{0x10};
  AppendRemainingLength(&out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string EncodeSubscribe(uint16_t packet_id, std::string_view filter,
                            uint8_t qos) {
  std::string out{static_cast<char>(0x82)};
  // Packet id, filter length, filter and QoS byte: "a/#" gives 8.
  AppendRemainingLength(&out, static_cast<uint32_t>(2 + 2 + filter.size() + 1));
  AppendU16(&out, packet_id);
  AppendU16(&out, static_cast<uint16_t>(filter.size()));
  out.append(filter);
  out.push_back(static_cast<char>(qos));
  return out;
}

std::string EncodeUnsubscribe(uint16_t packet_id, std::string_view filter) {
  std::string out{static_cast<char>(0xA2)};
  AppendRemainingLength(&out, static_cast<uint32_t>(2 + 2 + filter.size()));
  AppendU16(&out, packet_id);
  AppendU16(&out, static_cast<uint16_t>(filter.size()));
  out.append(filter);
  return out;
}

std::string EncodePingreq() { return std::string{static_cast<char>(0xC0), 0}; }

std::string EncodeDisconnect() {
  return std::string{static_cast<char>(0xE0), 0};
}

// A refusal is still a well-formed packet, so callers must look at the return code themselves.
Result<ConnackPacket> ParseConnack(std::span<const uint8_t> body) {
  if (body.size() != 2) return Malformed("connack length");
  if (body[0] & 0xFE) return Malformed("reserved connack flags set");
  return ConnackPacket{(body[0] & 0x01) != 0, body[1]};
}

Result<SubackPacket> ParseSuback(std::span<const uint8_t> body) {
  Reader r(body);
  SubackPacket p;
  ASSIGN_OR_RETURN(p.packet_id, r.U16());
  if (r.remaining() == 0) return Malformed("suback without a return code");
  while (r.remaining() > 0) {
    ASSIGN_OR_RETURN(const uint8_t code, r.Byte());
    // 0x80 reports a refused filter; the others are the granted QoS.
    if (code > 2 && code != 0x80) return Malformed("suback return code");
    p.return_codes.push_back(code);
  }
  return p;
}

}  // namespace vek::mqtt
