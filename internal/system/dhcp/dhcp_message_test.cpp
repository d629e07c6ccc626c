/*
 * Tests the DHCP message codec by sending a filled message through Serialize and Parse, by feeding
 * Parse damaged datagrams, and by converting addresses to and from text. The damaged cases are cut
 * from a valid message, so each one fails for its own defect.
 */
#include "internal/system/dhcp/dhcp_message.h"

#include <gtest/gtest.h>

namespace vek::dhcp {
namespace {

TEST(DhcpMessageTest, RoundTripWithOptions) {
  Message m;
  m.op = 1;
  m.xid = 0xdeadbeef;
  m.flags = kBroadcastFlag;
  m.ciaddr = *ParseIp("10.0.0.9");
  m.giaddr = *ParseIp("10.0.1.1");
  m.SetClientMac({1, 2, 3, 4, 5, 6});
  m.SetType(MessageType::kRequest);
  m.SetIpOption(opt::kRequestedIp, *ParseIp("192.168.1.7"));
  m.SetIpOption(opt::kServerId, *ParseIp("192.168.1.254"));
  m.SetUint32Option(opt::kLeaseTime, 3600);
  // Serialize must split this into 255 and 45 bytes, and Parse must join them again to 300.
  m.options[12] = std::string(300, 'h');  // longer than one option can hold

  std::string wire = Serialize(m);
  // Offsets 236 and 239 are the first and last cookie bytes, right behind the fixed header.
  EXPECT_EQ(static_cast<uint8_t>(wire[236]), 99);
  EXPECT_EQ(static_cast<uint8_t>(wire[239]), 99);
  EXPECT_EQ(static_cast<uint8_t>(wire[10]),
            0x80);  // broadcast flag, network order
  auto back = Parse(wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->xid, 0xdeadbeefu);
  EXPECT_TRUE(back->Broadcast());
  EXPECT_EQ(back->Type(), MessageType::kRequest);
  EXPECT_EQ(IpToString(*back->IpOption(opt::kRequestedIp)), "192.168.1.7");
  EXPECT_EQ(IpToString(*back->IpOption(opt::kServerId)), "192.168.1.254");
  EXPECT_EQ(*back->IpOption(opt::kLeaseTime), 3600u);
  EXPECT_EQ(back->options[12].size(), 300u);
  EXPECT_EQ(back->ClientMac(), (Mac{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(IpToString(back->giaddr), "10.0.1.1");
}

TEST(DhcpMessageTest, MalformedDatagramsAreCodedErrors) {
  Message m;
  m.SetType(MessageType::kDiscover);
  std::string good = Serialize(m);
  std::string bad_cookie = good;
  bad_cookie[237] = 0;
  // 0x35 is option 53, the message type. Here it claims five bytes but only one follows; the next
  // case ends right after the code.
  std::string past_end = good.substr(0, 240) + std::string("\x35\x05\x01", 3);
  std::string no_length = good.substr(0, 240) + std::string("\x35", 1);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 100)},
      {"cookie", bad_cookie},
      {"past end", past_end},
      {"no length", no_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidRequest);
  }
  // Pad options are skipped and parsing stops at the end option.
  std::string padded =
      good.substr(0, 240) + std::string("\0\0\x35\x01\x03\xff\x35", 7);
  // The last 0x35 has no length byte, so parsing would fail if it went on past 0xff.
  auto r = Parse(padded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type(), MessageType::kRequest);
}

TEST(DhcpMessageTest, Addresses) {
  // The first octet lands in the highest byte: 192 is c0, 168 is a8, 1 is 01 and 254 is fe.
  EXPECT_EQ(ParseIp("192.168.1.254"), 0xc0a801feu);
  EXPECT_FALSE(ParseIp("192.168.1"));
  EXPECT_FALSE(ParseIp("::1"));
  EXPECT_EQ(MacToString({0xaa, 0, 1, 2, 3, 0xff}), "aa:00:01:02:03:ff");
}

}  // namespace
}  // namespace vek::dhcp
