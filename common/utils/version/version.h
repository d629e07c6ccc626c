// Numbers and dotted versions. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace vek::utils {

// Decimal digits only, at most 4294967295; anything else (empty, a sign,
// other characters, overflow) gives 0.
uint32_t ParseUint32(std::string_view s);

// "p1.p2.p3.p4" packed as p1<<24 | p2<<16 | p3<<8 | p4 in 32-bit arithmetic
// (a part above 255 spills into the bits of the parts before it). Missing
// parts count as 0, a part that is not a decimal number counts as 0, parts
// after the fourth are ignored: "1.2.3" -> 0x01020300, "1.2.x.3" -> 0x01020003.
uint32_t ToIntVersion(std::string_view version);

}  // namespace vek::utils
