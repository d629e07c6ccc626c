/*
 * Checks the text, number and byte-array conversions of IPv4 addresses, and their ordering, in one
 * test. Tables drive the parsing cases: each accepted text must also survive the trip back through
 * IntIp2Str, and each refused one must give the expected error. The ordering and joining checks
 * follow as single expectations.
 */
#include "common/net/ipv4/ipv4.h"

#include <gtest/gtest.h>

namespace vek::net {
namespace {

TEST(Ipv4Test, Conversions) {
  // The low byte 0xC0 is 192, then 0xA8 is 168, 0x00 is 0 and 0x01 is 1.
  EXPECT_EQ(IntIp2Str(0x0100A8C0), "192.168.0.1");
  EXPECT_EQ(IntIp2Str(0), "");
  const struct {
    const char* in;
    uint32_t want;
    // Null means success, "" accepts whatever message comes with the code, and other text must
    // match exactly.
    const char* error;
  } cases[] = {
      {"192.168.0.1", 0x0100A8C0, nullptr},
      {"+1.0.0.0", 1, nullptr},
      {"192.168.0", 0, "ip format err"},
      {"1.2.3.4.5", 0, "ip format err"},
      {"1.2.3.256", 0, ""},
      {"1.2.3.-1", 0, ""},
      {"1.2.x.3", 0, ""},
      {"", 0, "ip format err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<uint32_t> r = IpStr2Int(c.in);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().ToString();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(IntIp2Str(*r), std::string(c.in).substr(c.in[0] == '+'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::kInvalidParameter);
      if (*c.error) {
        EXPECT_EQ(r.error().message, c.error);
      }
    }
  }

  EXPECT_TRUE(IpStrCmp("10.0.0.9", "10.0.0.10"));
  EXPECT_FALSE(IpStrCmp("10.0.0.10", "10.0.0.9"));
  EXPECT_FALSE(IpStrCmp("10.0.0.9", "10.0.0.9"));
  EXPECT_TRUE(IpStrCmp("9.255.0.0", "10.0.0.0"));
  EXPECT_TRUE(IpStrCmp("10.x.0.0", "10.1.0.0"));
  EXPECT_TRUE(IpStrCmp("10", "10.0.0.1"));  // missing parts count as 0
  EXPECT_FALSE(IpStrCmp("", ""));

  const struct {
    const char* in;
    std::array<uint8_t, 4> want;
    bool ok;
  } arrays[] = {
      {"10.0.x.1", {10, 0, 0, 1}, true},
      {"1.2.3.4", {1, 2, 3, 4}, true},
      {"10.0.300.1", {10, 0, 0, 0}, false},
      {"10.0.1", {0, 0, 0, 0}, false},
      {"99999999999.1.2.3", {0, 1, 2, 3}, true},
  };
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.in);
    // Starting from nines shows that bytes expected as 0 were really cleared.
    std::array<uint8_t, 4> out{9, 9, 9, 9};
    Status s = Ip2array(c.in, out);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().message, "format invalid");
    }
    EXPECT_EQ(out, c.want);
  }
  const uint8_t bytes[] = {192, 168, 1, 7, 9};
  EXPECT_EQ(IpArray2Str(bytes), "192.168.1.7.9");
  EXPECT_EQ(IpArray2Str({}), "");
}

}  // namespace
}  // namespace vek::net
