// Hexadecimal and base64 text for the String kind.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bin_to_json/value.h"

namespace vek::bin {

std::string HexEncode(std::span<const uint8_t> b, bool upper);
// Reads pairs of hexadecimal digits (either case); stops at the first pair
// that is not hexadecimal and drops a lone last digit.
Bytes HexDecode(std::string_view s);
// Standard alphabet with padding.
std::string Base64Encode(std::span<const uint8_t> b);
// Standard base64; on a fault, the bytes decoded before it.
Bytes Base64Decode(std::string_view s);

// The strict forms, for data that must arrive whole: nullopt for an odd
// number of digits or a character that is no hexadecimal digit, and for
// base64 whose length is not a multiple of 4, which holds a character
// outside the standard alphabet, or whose padding is not one or two "=" at
// the end.
std::optional<Bytes> HexDecodeStrict(std::string_view s);
std::optional<Bytes> Base64DecodeStrict(std::string_view s);

}  // namespace vek::bin
