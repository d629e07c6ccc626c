// The extent layout against the packets tags send and expect. The layout file
// leaves the product byte without the "Debug" mark the tables carry: the codec
// would print a line on standard output for every uplink, and nothing reads
// it.
#include "internal/iot/protocol/kx/extent/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bin_to_json/decoder.h"
#include "common/bin_to_json/encoder.h"
#include "common/bin_to_json/string_codec.h"
#include "common/core/var.h"
#include "internal/iot/protocol/kx/testing/metas_pack.h"

namespace vek::iot::kx {
namespace {

bin::Bytes Hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  return bin::HexDecode(digits);
}

std::string HexOf(const bin::Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += bin::HexEncode(std::span(&b[i], 1), true);
  }
  return out;
}

class ExtentLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::AddMetasPack(); }

  static Json Decode(std::string_view hex) {
    const bin::Bytes data = Hex(hex);
    return bin::ToJson(bin::DecodeMap(ExtentLayout(), data).value);
  }
  static std::string Encode(const Json& input) {
    Result<bin::Bytes> out =
        bin::EncodeMap(ExtentLayout(), bin::FromJson(input));
    EXPECT_TRUE(out) << out.error().ToString();
    return out ? HexOf(*out) : "";
  }
};

Json Product(std::string_view product, int power) {
  return Json::array(
      {{{"type", "Status"},
        {"name", "ExtentProduct"},
        {"data", {{"product", product}}}},
       {{"type", "Status"}, {"name", "Power"}, {"data", {{"power", power}}}}});
}

TEST_F(ExtentLayoutTest, DecodesUplinks) {
  const struct {
    const char* what;
    const char* hex;
    Json first;    // message 1
    Json product;  // messages 2 and 3
  } cases[] = {
      {"formatted data: the rest of the packet after the extension",
       "00 11 02 64 01 02 03 0A",
       {{"type", "Event"},
        {"name", "FormatTransmitData"},
        {"data", {{"data", "AgMK"}}}},
       Product("K71", 100)},
      {"call acknowledgement names the call",
       "05 21 01 5A",
       {{"type", "Ack"}, {"name", "Call"}},
       Product("K72", 90)},
      {"cancel acknowledgement names the cancel",
       "06 21 01 5A",
       {{"type", "Ack"}, {"name", "CancelCall"}},
       Product("K72", 90)},
      {"vital signs with five bytes skipped",
       "01 11 01 50 48 4F E8 03 DD 00 00 00 00 00",
       {{"type", "Status"},
        {"name", "VitalSigns"},
        {"data",
         {{"heartRate", 72},
          {"bloodOxygen", 79},
          {"stepCount", 1000},
          {"temperature", -35}}}},
       Product("K71", 80)},
      {"time request",
       "02 11 01 64",
       {{"type", "Event"}, {"name", "ReqUnixTime"}},
       Product("K71", 100)},
      {"call",
       "03 11 01 64",
       {{"type", "Event"}, {"name", "Call"}},
       Product("K71", 100)},
      {"cancel",
       "04 11 01 64",
       {{"type", "Event"}, {"name", "CancelCall"}},
       Product("K71", 100)},
      {"another product stays a number",
       "03 07 01 64",
       {{"type", "Event"}, {"name", "Call"}},
       Json::array({{{"type", "Status"},
                     {"name", "ExtentProduct"},
                     {"data", {{"product", 7}}}},
                    {{"type", "Status"},
                     {"name", "Power"},
                     {"data", {{"power", 100}}}}})},
      {"the extension may carry more than the power",
       "03 11 03 64 FF FF",
       {{"type", "Event"}, {"name", "Call"}},
       Product("K71", 100)},
      // Code 7 has no uplink name: it stays a number, its slice body fills
      // message 1 and no message 0 appears ahead of it. The body is the
      // downlink's, whose data has no length of its own: nothing reads it.
      {"an untranslated code keeps its body in message 1",
       "07 11 01 64 00 12 01 02 03",
       {{"name", 7},
        {"data",
         {{"cnt", 0}, {"sliceCount", 2}, {"sliceCnt", 1}, {"data", ""}}}},
       Product("K71", 100)},
      // Refused by the intake; decoding it must still be harmless.
      {"an empty payload",
       "",
       {{"type", "Event"},
        {"name", "FormatTransmitData"},
        {"data", {{"data", ""}}}},
       Json::array({{{"type", "Status"},
                     {"name", "ExtentProduct"},
                     {"data", {{"product", 0}}}},
                    {{"type", "Status"},
                     {"name", "Power"},
                     {"data", {{"power", 0}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json want = Json::array({c.first});
    for (const Json& m : c.product) want.push_back(m);
    EXPECT_EQ(Decode(c.hex), want) << Decode(c.hex).dump();
  }
}

TEST_F(ExtentLayoutTest, EncodesDownlinks) {
  const struct {
    Json input;
    const char* hex;
  } cases[] = {
      {{{"name", "Call"}, {"data", {{"duration", 5}}}}, "05"},
      {{{"name", "CallAck"}}, "03"},
      {{{"name", "CancelCall"}}, "06"},
      {{{"name", "CancelCallAck"}}, "04"},
      {{{"name", "ResUnixTime"}, {"data", {{"time", 1700000000}}}},
       "02 00 F1 53 65"},
      {{{"name", "ResUnixTime"}, {"data", {{"time", 4294967295u}}}},
       "02 FF FF FF FF"},
      {{{"name", "FormatTransmitData"}, {"data", {{"data", "AQID"}}}},
       "00 01 02 03"},
      {{{"name", "FormatTransmitData"}, {"data", {{"data", ""}}}}, "00"},
      {{{"name", "SliceTransmit"},
        {"data", {{"sliceCount", 2}, {"sliceCnt", 1}, {"data", "AQID"}}}},
       "07 00 12 01 02 03"},
      {{{"name", "SliceTransmit"},
        {"data",
         {{"cnt", 9}, {"sliceCount", 15}, {"sliceCnt", 15}, {"data", ""}}}},
       "07 09 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(Encode(c.input), c.hex);
  }
}

// What each data downlink writes reads back as the uplink of the same code
// would carry it (product and extension inserted after the code). The slice
// body's data has no length, so its bytes are compared after the header.
TEST_F(ExtentLayoutTest, DataBodiesReadBack) {
  const struct {
    Json input;
    Json decoded;       // message 1
    size_t data_start;  // where the data begins in the downlink
  } cases[] = {
      {{{"name", "FormatTransmitData"},
        {"data", {{"data", "AAECAwQFBgcICQ=="}}}},
       {{"type", "Event"},
        {"name", "FormatTransmitData"},
        {"data", {{"data", "AAECAwQFBgcICQ=="}}}},
       1},
      {{{"name", "SliceTransmit"},
        {"data",
         {{"cnt", 3}, {"sliceCount", 4}, {"sliceCnt", 2}, {"data", "/wD/"}}}},
       {{"name", 7},
        {"data",
         {{"cnt", 3}, {"sliceCount", 4}, {"sliceCnt", 2}, {"data", ""}}}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    Result<bin::Bytes> out =
        bin::EncodeMap(ExtentLayout(), bin::FromJson(c.input));
    ASSERT_TRUE(out);
    const std::string data = c.input["data"]["data"];
    EXPECT_EQ(bin::Base64Encode(std::span(*out).subspan(c.data_start)), data);
    bin::Bytes uplink = *out;
    const uint8_t extension[] = {0x11, 0x01, 0x64};
    uplink.insert(uplink.begin() + 1, std::begin(extension),
                  std::end(extension));
    Json want = Json::array({c.decoded});
    for (const Json& m : Product("K71", 100)) want.push_back(m);
    EXPECT_EQ(bin::ToJson(bin::DecodeMap(ExtentLayout(), uplink).value), want);
  }
}

TEST_F(ExtentLayoutTest, IsParsedOnce) {
  EXPECT_EQ(&ExtentLayout(), &ExtentLayout());
  EXPECT_EQ(ExtentLayout().metas.size(), 4u);
}

}  // namespace
}  // namespace vek::iot::kx
