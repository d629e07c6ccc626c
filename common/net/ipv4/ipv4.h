// IPv4 addresses as the devices exchange them: one unsigned 32-bit number
// with the first octet of the dotted form in the LOW byte (a.b.c.d is
// a + b*256 + c*65536 + d*16777216). Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::net {

// "a.b.c.d" from the low byte up; 0 gives "".
std::string IntIp2Str(uint32_t ip);

// The inverse of IntIp2Str. Fails with kInvalidParameter: "ip format err"
// when the text has not exactly four dot-separated parts, and for a part that
// is not a signed decimal number or lies outside 0..255.
Result<uint32_t> IpStr2Int(std::string_view ip);

// True when address a sorts before b, comparing the first four parts as
// numbers (a part that is not a number, or is missing, counts as 0).
bool IpStrCmp(std::string_view a, std::string_view b);

// The four bytes of "a.b.c.d" in text order, into `out` (zeroed first). A
// part that is not a number counts as 0. Fails with kInvalidParameter
// "format invalid" when the text has not four parts (out stays zero) or at
// the first part above 255 (the bytes before it are kept).
Status Ip2array(std::string_view ip, std::array<uint8_t, 4>& out);

// Each byte in decimal, joined with ".".
std::string IpArray2Str(std::span<const uint8_t> bytes);

}  // namespace vek::net
