/*
 * Pins the MQTT parsers and encoders to exact bytes, mostly through tables of cases. Bodies are
 * assembled by hand from length-prefixed strings, so the parsers are checked against literal wire
 * data and not against this library's own encoders. Only the remaining-length test and the last
 * encoder check feed encoded output back into ParseFixedHeader. Parser tests pass a body without
 * its fixed header, and refusals are matched on the error code as well as on failure.
 */
#include "common/mqtt/broker/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::mqtt {
namespace {

// The span borrows the string's storage. A temporary argument lasts only until the end of the full
// statement, which suffices for parsers whose result owns its strings.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds an MQTT string: a two-byte length, high byte first, then the raw bytes. "a/b" becomes 00
// 03 61 2F 62. Nothing is validated, so bad UTF-8 and NUL bytes pass through to the parser under
// test.
std::string Str(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8),
                  static_cast<char>(s.size() & 0xFF)};
  out.append(s);
  return out;
}

TEST(PacketTest, RemainingLengthBoundaries) {
  // Each length byte carries seven bits, so the size steps up just past 127, 16383 and 2097151.
  // The rows sit on both sides of those edges.
  const struct {
    uint32_t value;
    size_t bytes;
  } cases[] = {
      {0, 1},     {127, 1},     {128, 2},     {16383, 2},
      {16384, 3}, {2097151, 3}, {2097152, 4}, {kMaxRemainingLength, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string pkt{0x30};
    AppendRemainingLength(&pkt, c.value);
    ASSERT_EQ(pkt.size(), 1 + c.bytes);
    FixedHeader h;
    ASSERT_EQ(ParseFixedHeader(AsBytes(pkt), &h), HeaderStatus::kOk);
    EXPECT_EQ(h.remaining_length, c.value);
    EXPECT_EQ(h.header_size, 1 + c.bytes);
    EXPECT_EQ(h.type, 3);
    // Every shorter prefix is incomplete, never wrong.
    for (size_t n = 0; n < pkt.size(); ++n) {
      EXPECT_EQ(ParseFixedHeader(AsBytes(pkt).first(n), &h),
                HeaderStatus::kIncomplete);
    }
  }
  // FF has its continuation bit set, so the fourth length byte still asks for a fifth, which the
  // format forbids. More input could not repair this, hence kMalformed and not kIncomplete.
  const std::string five{0x30, '\xFF', '\xFF', '\xFF', '\xFF', 0x01};
  FixedHeader h;
  EXPECT_EQ(ParseFixedHeader(AsBytes(five), &h), HeaderStatus::kMalformed);
}

// The flags are not checked against `rest`, which lets a case announce fields it omits. `rest`
// must follow wire order: client id, will topic, will payload, user name, password.
std::string ConnectBody(std::string_view name, uint8_t level, uint8_t flags,
                        std::string rest) {
  std::string b = Str(name);
  b.push_back(static_cast<char>(level));
  b.push_back(static_cast<char>(flags));
  b.append({0x00, 0x3C});  // keep-alive 60
  b += rest;
  return b;
}

TEST(PacketTest, ConnectAccepted) {
  // The flags add up to 0xEE: clean session, will, will QoS 1 (0x08), will retain, user name and
  // password. The will payload holds a NUL, so its length is given explicitly; a plain literal
  // would stop at "x".
  auto p = ParseConnect(
      AsBytes(ConnectBody("MQTT", 4, 0x02 | 0x04 | 0x08 | 0x20 | 0x80 | 0x40,
                          Str("id") + Str("w/t") + Str(std::string("x\0y", 3)) +
                              Str("user") + Str("secret"))));
  ASSERT_TRUE(p) << p.error().ToString();
  EXPECT_EQ(p->level, ProtocolLevel::kV311);
  EXPECT_TRUE(p->clean_session);
  EXPECT_EQ(p->keep_alive_sec, 60);
  EXPECT_EQ(p->client_id, "id");
  EXPECT_TRUE(p->has_will);
  EXPECT_EQ(p->will_qos, 1);
  EXPECT_TRUE(p->will_retain);
  EXPECT_EQ(p->will_topic, "w/t");
  EXPECT_EQ(p->will_payload, std::string("x\0y", 3));

  auto v31 = ParseConnect(AsBytes(ConnectBody("MQIsdp", 3, 0x00, Str("old"))));
  ASSERT_TRUE(v31);
  EXPECT_EQ(v31->level, ProtocolLevel::kV31);
  EXPECT_FALSE(v31->clean_session);
}

TEST(PacketTest, ConnectRefused) {
  // kNotSupported is for a known protocol name with a level that does not go with it; an unknown
  // name is simply invalid. The MQTT 5 row needs the level judged before the rest is read: taken
  // as 3.1.1, its extra zero byte would give an empty client id and three trailing bytes, and so
  // the wrong code.
  const struct {
    const char* what;
    std::string body;
    Code code;
  } cases[] = {
      {"MQTT 5", ConnectBody("MQTT", 5, 0x02, std::string{0x00} + Str("id")),
       Code::kNotSupported},
      {"MQTT level 3", ConnectBody("MQTT", 3, 0x02, Str("id")),
       Code::kNotSupported},
      {"MQIsdp level 4", ConnectBody("MQIsdp", 4, 0x02, Str("id")),
       Code::kNotSupported},
      {"unknown name", ConnectBody("MQTX", 4, 0x02, Str("id")),
       Code::kInvalidRequest},
      {"reserved flag", ConnectBody("MQTT", 4, 0x03, Str("id")),
       Code::kInvalidRequest},
      {"will qos without will", ConnectBody("MQTT", 4, 0x0A, Str("id")),
       Code::kInvalidRequest},
      {"will retain without will", ConnectBody("MQTT", 4, 0x22, Str("id")),
       Code::kInvalidRequest},
      {"will qos 3",
       ConnectBody("MQTT", 4, 0x1E, Str("id") + Str("t") + Str("p")),
       Code::kInvalidRequest},
      {"password without user",
       ConnectBody("MQTT", 4, 0x42, Str("id") + Str("pw")),
       Code::kInvalidRequest},
      {"wildcard will topic",
       ConnectBody("MQTT", 4, 0x06, Str("id") + Str("t/#") + Str("p")),
       Code::kInvalidRequest},
      {"truncated client id",
       ConnectBody("MQTT", 4, 0x02, std::string{0x00, 0x05, 'a'}),
       Code::kInvalidRequest},
      {"missing will", ConnectBody("MQTT", 4, 0x06, Str("id")),
       Code::kInvalidRequest},
      {"trailing bytes", ConnectBody("MQTT", 4, 0x02, Str("id") + "zz"),
       Code::kInvalidRequest},
      {"bad utf-8 id", ConnectBody("MQTT", 4, 0x02, Str("\xC0\xAF")),
       Code::kInvalidRequest},
      {"empty body", "", Code::kInvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = ParseConnect(AsBytes(c.body));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
  }
}

TEST(PacketTest, Publish) {
  // Kept in a named variable because the parsed topic and payload are views into it. The payload
  // is arbitrary binary, so NUL and FF must come through unchanged, though a NUL in the topic is
  // refused below.
  const std::string body =
      Str("a/b") + std::string{0x12, 0x34} + std::string("\0\xFF", 2);
  auto p = ParsePublish(0x0B, AsBytes(body));  // dup, QoS 1, retain
  ASSERT_TRUE(p);
  EXPECT_EQ(p->qos, 1);
  EXPECT_TRUE(p->retain);
  EXPECT_TRUE(p->dup);
  EXPECT_EQ(p->packet_id, 0x1234);
  EXPECT_EQ(p->topic, "a/b");
  EXPECT_EQ(p->payload, std::string("\0\xFF", 2));

  // QoS occupies bits 1 and 2 of the flags: 0x02 is QoS 1, 0x04 is QoS 2 and 0x06 is the forbidden
  // 3. A packet id is expected only above QoS 0, so the topic rows use flags 0.
  const struct {
    const char* what;
    uint8_t flags;
    std::string body;
  } bad[] = {
      {"QoS 3", 0x06, Str("a") + std::string{0x00, 0x01}},
      {"wildcard topic", 0x00, Str("a/+")},
      {"empty topic", 0x00, Str("")},
      {"packet id 0", 0x02, Str("a") + std::string{0x00, 0x00}},
      {"missing packet id", 0x04, Str("a")},
      {"topic past end", 0x00, std::string{0x00, 0x09, 'a'}},
      {"NUL in topic", 0x00, Str(std::string("a\0", 2))},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto r = ParsePublish(c.flags, AsBytes(c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidRequest);
  }
}

TEST(PacketTest, SubscribeAndUnsubscribe) {
  auto s = ParseSubscribe(AsBytes(std::string{0x00, 0x07} + Str("a/#") +
                                  '\x01' + Str("b") + '\x00'));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->packet_id, 7);
  ASSERT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->entries[0].filter, "a/#");
  EXPECT_EQ(s->entries[0].requested_qos, 1);

  // In the 0x40 row the low two bits are a valid QoS 0, so it fails only if the upper six bits are
  // checked too.
  const struct {
    const char* what;
    std::string body;
  } bad[] = {
      {"no filter", std::string{0x00, 0x01}},
      {"packet id 0", std::string{0x00, 0x00} + Str("a") + '\x00'},
      {"missing qos", std::string{0x00, 0x01} + Str("a")},
      {"qos 3", std::string{0x00, 0x01} + Str("a") + '\x03'},
      {"reserved qos bits", std::string{0x00, 0x01} + Str("a") + '\x40'},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto r = ParseSubscribe(AsBytes(c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidRequest);
  }
  // Filters follow one another directly here, with no QoS byte between them as in SUBSCRIBE. At
  // least one is required.
  auto u = ParseUnsubscribe(
      AsBytes(std::string{0x00, 0x02} + Str("a") + Str("b/+")));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->filters, (std::vector<std::string>{"a", "b/+"}));
  auto none = ParseUnsubscribe(AsBytes(std::string{0x00, 0x02}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::kInvalidRequest);
}

TEST(PacketTest, FixedFlags) {
  // Types 6, 8 and 10 must carry flags 2, while 12 and 14 must carry 0. PUBLISH (3) passes even
  // with 0xF, whose QoS bits are invalid, because ParsePublish judges those.
  const struct {
    uint8_t type, flags;
    bool ok;
  } cases[] = {{8, 2, true},  {8, 0, false}, {10, 2, true}, {10, 3, false},
               {6, 2, true},  {6, 0, false}, {12, 0, true}, {12, 1, false},
               {14, 0, true}, {3, 0xF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.type) << "/" << int(c.flags));
    FixedHeader h;
    h.type = c.type;
    h.flags = c.flags;
    EXPECT_EQ(CheckFixedFlags(h).has_value(), c.ok);
  }
}

TEST(PacketTest, Encoders) {
  // Expected strings state their length because they contain zero bytes, which would otherwise cut
  // the comparison short.
  EXPECT_EQ(EncodeConnack(true, 0), std::string("\x20\x02\x01\x00", 4));
  EXPECT_EQ(EncodeAck(PacketType::kPubrec, 0x0102),
            std::string("\x50\x02\x01\x02", 4));
  const uint8_t codes[] = {0x00, 0x80};
  EXPECT_EQ(EncodeSuback(5, codes), std::string("\x90\x04\x00\x05\x00\x80", 6));
  // The low bit of 0x31 is retain. The remaining length is 5: two length bytes, one topic byte and
  // two payload bytes, with no packet id at QoS 0.
  EXPECT_EQ(EncodePublish("t", "xy", true),
            std::string("\x31\x05\x00\x01txy", 7));
  // 2 + 1 + 200 gives 203, which exceeds 127 and so takes two length bytes, CB 01. This catches an
  // encoder that writes the length as a single byte.
  const std::string big = EncodePublish("t", std::string(200, 'z'), false);
  FixedHeader h;
  ASSERT_EQ(ParseFixedHeader(AsBytes(big), &h), HeaderStatus::kOk);
  EXPECT_EQ(h.remaining_length, 203u);
  EXPECT_EQ(big.size(), h.header_size + 203u);
}

}  // namespace
}  // namespace vek::mqtt
