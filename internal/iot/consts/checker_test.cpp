/*
 * Tests the validators in two ways. The ParamCheckersTest cases are tables of JSON text in and
 * JSON text or error message out, run through Check, which looks the validator up by document
 * name. The CheckerKindsTest cases build single checkers directly, to reach what the table does
 * not use or cannot show, such as the array checker and the point where a chain stops.
 */
#include "internal/iot/consts/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/iot/consts/param_checkers.h"

namespace vek::iot::consts {
namespace {

// One validation through the table: the normalised document, or one of the
// accepted messages (several only where the order of a set is not fixed).
struct Case {
  // Names the validator to look up and is also the name passed to it.
  const char* doc;
  const char* input;
  const char* want;  // JSON of the result; nullptr when an error is expected
  // Read only when `want` is null; an error case that lists no message fails, since nothing
  // matches an empty list.
  std::vector<std::string> messages = {};
};

// The ASSERT macros return from this function alone, so a failing case does not keep the caller's
// loop from running the next ones; the trace added first tells which case failed.
void Check(const Case& c) {
  SCOPED_TRACE(std::string(c.doc) + " " + c.input);
  const Checker* check = FindParamChecker(c.doc);
  ASSERT_NE(check, nullptr);
  Result<Json> got = (*check)(c.doc, Json::parse(c.input));
  if (c.want != nullptr) {
    ASSERT_TRUE(got) << got.error().message;
    // dump() tells 66 from "66" and 65 from 65.0.
    EXPECT_EQ(got->dump(), Json::parse(c.want).dump());
    return;
  }
  ASSERT_FALSE(got) << got->dump();
  EXPECT_EQ(got.error().code, Code::kInternalError);
  EXPECT_NE(
      std::find(c.messages.begin(), c.messages.end(), got.error().message),
      c.messages.end())
      << got.error().message;
}

// Shows that reading comes before the range test: 65.9 is truncated to 65, "abc" reads as 0 and
// passes, and "-0X1" falls below 0 and is refused. Fields that the table does not name, such as
// antennaDelay, come back untouched whatever they hold.
TEST(ParamCheckersTest, RangesSetsAndLenientNumbers) {
  const Case cases[] = {
      {"TagParam", R"({"txPower":67})", nullptr, {"txPower require 0~66"}},
      {"TagParam", R"({"txPower":-1})", nullptr, {"txPower require 0~66"}},
      {"TagParam", R"({"txPower":"66"})", R"({"txPower":66})"},
      {"TagParam", R"({"txPower":65.9})", R"({"txPower":65})"},
      {"TagParam", R"({"txPower":"abc"})", R"({"txPower":0})"},
      {"TagParam", R"({"txPower":true})", R"({"txPower":1})"},
      {"AnchorParam", R"({"txPower":67})", nullptr, {"txPower require 0~66"}},
      {"AnchorParam", R"({"txPower":"0x10","antennaDelay":99999})",
       R"({"txPower":16,"antennaDelay":99999})"},
      {"GatewayUwbParam",
       R"({"chan":7})",
       nullptr,
       {"chan require in [5 9]", "chan require in [9 5]"}},
      {"GatewayUwbParam", R"({"chan":"9","txPlen":13})",
       R"({"chan":9,"txPlen":13})"},
      {"TagUwbParam", R"({"sfdType":4})", nullptr, {"sfdType require 0~3"}},
      {"TagUwbParam", R"({"sfdTimeout":999,"enableStsSdc":"x"})",
       R"({"sfdTimeout":999,"enableStsSdc":"x"})"},
      {"TagUwbParam", R"({"stsLen":7})", nullptr, {"stsLen require 0~6"}},
      {"TagDeviceParam",
       R"({"revOpenInterval":256})",
       nullptr,
       {"revOpenInterval require 0~255"}},
      {"TagDeviceParam", R"({"revOpenInterval":"0x10"})",
       R"({"revOpenInterval":16})"},
      {"TagDeviceParam", R"({"revOpenInterval":"12.9"})",
       R"({"revOpenInterval":12})"},
      {"TagDeviceParam",
       R"({"quietSleepDelay":"-0X1"})",
       nullptr,
       {"quietSleepDelay require 0~7"}},
      // A document that is no object reads as none.
      {"TagParam", R"("txPower")", "{}"},
      {"TagParam", "null", "{}"},
  };
  for (const Case& c : cases) Check(c);
}

// The address goes through two checkers, so these cases also show which one answers. The port is
// bounded at 65535, an empty host is accepted in ":1883", and a port that is no number reads as 0
// and leaves the text as it was.
TEST(ParamCheckersTest, GatewayAddress) {
  // Sixty-four digits are one over the limit of 63 and hold no colon either, so the message tells
  // which checker ran first.
  const std::string long_address(64, '1');
  // This string must outlive the loop below, because its case keeps only the c_str() pointer.
  const std::string doc64 = R"({"address":")" + long_address + R"("})";
  const Case cases[] = {
      {"GatewayAddress", R"({"address":"10.0.0.5:65535"})",
       R"({"address":"10.0.0.5:65535"})"},
      {"GatewayAddress",
       R"({"address":"10.0.0.5:65536"})",
       nullptr,
       {"address port invalid"}},
      {"GatewayAddress",
       R"({"address":"10.0.0.5"})",
       nullptr,
       {"address format invalid"}},
      {"GatewayAddress",
       R"({"address":"a:1:2"})",
       nullptr,
       {"address format invalid"}},
      {"GatewayAddress", R"({"address":""})", nullptr, {"address empty"}},
      {"GatewayAddress", R"({"address":":1883"})", R"({"address":":1883"})"},
      {"GatewayAddress", R"({"address":"10.0.0.5:abc"})",
       R"({"address":"10.0.0.5:abc"})"},
      // The length is checked before the format.
      {"GatewayAddress",
       doc64.c_str(),
       nullptr,
       {"address require max len 63"}},
  };
  for (const Case& c : cases) Check(c);
}

// No case here has the enableStaticIp switch, so the addresses are not compared with each other.
// Of the mac cases, 11 digits fail on length, while 13 pass that test and fail as an odd run.
// Accepted digits keep their upper or lower case.
TEST(ParamCheckersTest, NetParamFields) {
  const Case cases[] = {
      {"NetParam", R"({"mac":""})", R"({"mac":"000000000000"})"},
      {"NetParam", R"({"mac":"a0B1c2D3e4F5"})", R"({"mac":"a0B1c2D3e4F5"})"},
      {"NetParam",
       R"({"mac":"00:11:22:33:44:55"})",
       nullptr,
       {"mac require len 12"}},
      {"NetParam", R"({"mac":"00112233445"})", nullptr, {"mac require len 12"}},
      {"NetParam",
       R"({"mac":"00112233445G"})",
       nullptr,
       {"mac hex format invalid"}},
      {"NetParam",
       R"({"mac":"0011223344556"})",
       nullptr,
       {"mac hex format invalid"}},
      {"NetParam", R"({"dns":"008.8.8.8"})", R"({"dns":"8.8.8.8"})"},
      {"NetParam", R"({"dns":"8.8.8.256"})", nullptr, {"dns format invalid"}},
      {"NetParam", "{}", "{}"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ParamCheckersTest, NetParamStaticAddress) {
  const Case cases[] = {
      // Switch off: each address on its own, no consistency.
      {"NetParam", R"({"enableStaticIp":false,"ip":"192.168.001.010"})",
       R"({"enableStaticIp":false,"ip":"192.168.1.10"})"},
      {"NetParam", R"({"enableStaticIp":false,"ip":""})",
       R"({"enableStaticIp":false,"ip":"0.0.0.0"})"},
      {"NetParam",
       R"({"enableStaticIp":false,"ip":"192.168.1"})",
       nullptr,
       {"ip format invalid"}},
      {"NetParam", R"({"enableStaticIp":false,"ip":"a.b.c.d"})",
       R"({"enableStaticIp":false,"ip":"0.0.0.0"})"},
      {"NetParam",
       R"({"enableStaticIp":"off","ip":"10.0.0.1","subnetMask":"255.0.255.0","gateway":"192.168.2.1"})",
       R"({"enableStaticIp":"off","ip":"10.0.0.1","subnetMask":"255.0.255.0","gateway":"192.168.2.1"})"},
      {"NetParam",
       R"({"ip":"1.2.3.4","subnetMask":"1.2.3"})",
       nullptr,
       {"subnetMask format invalid"}},
      // Switch on: a real subnet, both addresses inside it.
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"192.168.001.010","subnetMask":"255.255.255.000","gateway":"192.168.1.1","dns":"","mac":""})",
       R"({"enableStaticIp":true,"ip":"192.168.1.10","subnetMask":"255.255.255.0","gateway":"192.168.1.1","dns":"0.0.0.0","mac":"000000000000"})"},
      {"NetParam",
       R"({"enableStaticIp":1,"ip":"10.1.2.3","subnetMask":"255.128.0.0","gateway":"10.127.0.1"})",
       R"({"enableStaticIp":1,"ip":"10.1.2.3","subnetMask":"255.128.0.0","gateway":"10.127.0.1"})"},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"192.168.1.10","subnetMask":"255.255.255.0","gateway":"192.168.2.1"})",
       nullptr,
       {"the subnet of ip and gateway is not consistent"}},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"192.168.1.10","subnetMask":"255.255.255.255","gateway":"192.168.1.1"})",
       nullptr,
       {"subnetMask format invalid"}},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"192.168.1.10","subnetMask":"0.0.0.0","gateway":"192.168.1.1"})",
       nullptr,
       {"subnetMask format invalid"}},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"192.168.1.10","subnetMask":"255.0.255.0","gateway":"192.168.1.1"})",
       nullptr,
       {"subnetMask format invalid"}},
      {"NetParam",
       R"({"enableStaticIp":true})",
       nullptr,
       {"subnetMask format invalid"}},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"0.0.0.0","subnetMask":"255.255.255.0","gateway":"0.0.0.1"})",
       nullptr,
       {"ip format invalid"}},
      {"NetParam",
       R"({"enableStaticIp":true,"ip":"10.0.0.2","subnetMask":"255.255.255.0"})",
       nullptr,
       {"gateway format invalid"}},
      // The field stage runs first.
      {"NetParam",
       R"({"enableStaticIp":true,"mac":"zz","subnetMask":"0.0.0.0"})",
       nullptr,
       {"mac require len 12"}},
  };
  for (const Case& c : cases) Check(c);
}

// Lookup is exact and case-sensitive, so "tagparam" finds nothing. The size together with the
// seven names proves that the table holds no other entry; adding a document means changing both.
TEST(ParamCheckersTest, OnlyTheSevenDocumentsHaveValidators) {
  EXPECT_EQ(FindParamChecker("GatewayParam"), nullptr);
  EXPECT_EQ(FindParamChecker("tagparam"), nullptr);
  EXPECT_EQ(ParamCheckers().size(), 7u);
  for (const char* name :
       {"GatewayUwbParam", "TagUwbParam", "AnchorParam", "TagParam",
        "GatewayAddress", "NetParam", "TagDeviceParam"}) {
    EXPECT_NE(FindParamChecker(name), nullptr) << name;
  }
}

TEST(CheckerKindsTest, ArrayFixedLen) {
  Checker c = arrayFixedLenChecker(3);
  Result<Json> ok = c("pos", Json::parse("[1,2,3]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json::parse("[1,2,3]"));
  // A string and null are refused by type, with the same message as a list of the wrong length.
  for (const char* bad : {"[1,2]", "[1,2,3,4]", R"("abc")", "null"}) {
    Result<Json> r = c("pos", Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "pos require len 3");
  }
}

// The counting checker stands second, so its counter shows whether the chain went on past the
// first one.
TEST(CheckerKindsTest, ChainStopsAtFirstError) {
  // The counter lives outside the lambda because the chain holds copies of the checkers it is
  // given; a count kept inside would grow in a copy.
  int later_calls = 0;
  Checker counting = [&later_calls](std::string_view,
                                    const Json& v) -> Result<Json> {
    ++later_calls;
    return v;
  };
  Checker c = chainChecker({int64ScopeChecker(0, 10), counting});
  Result<Json> ok = c("n", Json("7"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json(7));  // the second checker got the first one's result
  EXPECT_EQ(later_calls, 1);
  Result<Json> bad = c("n", Json(11));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "n require 0~10");
  // Still 1 from the call that passed: 11 was refused before the second checker was reached.
  EXPECT_EQ(later_calls, 1);
}

// The number 1234 is read as its four-character text and comes back as a string, exactly at the
// limit of 4.
TEST(CheckerKindsTest, StringLenCountsBytesAndReadsNumbersAsText) {
  Checker c = stringLenChecker(4);
  Result<Json> num = c("s", Json(1234));
  ASSERT_TRUE(num);
  EXPECT_EQ(*num, Json("1234"));
  // "é" is two bytes: five bytes in all.
  Result<Json> wide = c("s", Json("abc\xC3\xA9"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "s require max len 4");
}

}  // namespace
}  // namespace vek::iot::consts
