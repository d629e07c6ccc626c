/*
 * Runs one table of texts through both strict decoders, where nullopt in a column means that
 * decoder must refuse the text.
 */
#include "common/bin_to_json/string_codec.h"

#include <gtest/gtest.h>

#include <optional>

namespace vek::bin {
namespace {

TEST(StrictDecodeTest, RefusesWhatTheLenientFormsCutShort) {
  // Empty text is a valid empty result, not a refusal. "0a0B" is valid in both forms: as base64
  // its digits 52, 26, 52, 1 make d1 ad 01. "AQ=D" fails because a digit follows the padding.
  const struct {
    const char* text;
    std::optional<Bytes> hex, base64;
  } cases[] = {
      {"", Bytes{}, Bytes{}},
      {"0a0B", Bytes{0x0a, 0x0b}, Bytes{0xd1, 0xad, 0x01}},
      {"0a0", std::nullopt, std::nullopt},
      {"0z", std::nullopt, std::nullopt},
      {"AQID", std::nullopt, Bytes{1, 2, 3}},
      {"AQ==", std::nullopt, Bytes{1}},
      {"AQI=", std::nullopt, Bytes{1, 2}},
      {"AQI", std::nullopt, std::nullopt},
      {"A===", std::nullopt, std::nullopt},
      {"AQ=D", std::nullopt, std::nullopt},
      {"AQ-D", std::nullopt, std::nullopt},
      {"AQID\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexDecodeStrict(c.text), c.hex);
    EXPECT_EQ(Base64DecodeStrict(c.text), c.base64);
  }
}

}  // namespace
}  // namespace vek::bin
