/*
 * Converts IPv4 addresses between dotted text, a 32-bit number and a four-byte array, and orders
 * them by value. The number holds the first part in its lowest byte. Strictness differs: IpStr2Int
 * rejects a part that is not a number, while Ip2array and IpStrCmp read it as 0.
 */
#include "common/net/ipv4/ipv4.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <type_traits>
#include <vector>

namespace vek::net {
namespace {

// Empty pieces are kept: "1..2" gives three, and an empty text gives one. The pieces are views
// into s.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whole text as a decimal number of type T; a leading "+" is accepted.
template <typename T>
bool ParseWhole(std::string_view s, T& v) {
  // from_chars does not take a plus sign, so one is removed here; a second is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (s[0] == '-') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the end rejects "12a", where from_chars stops after 12.
  return ec == std::errc() && p == s.data() + s.size();
}

int64_t PartOrZero(std::string_view s) {
  int64_t v = 0;
  return ParseWhole(s, v) ? v : 0;
}

}  // namespace

std::string IntIp2Str(uint32_t ip) {
  if (ip == 0) return std::string();
  return fmt::format("{}.{}.{}.{}", ip & 0xFF, (ip >> 8) & 0xFF,
                     (ip >> 16) & 0xFF, ip >> 24);
}

Result<uint32_t> IpStr2Int(std::string_view ip) {
  std::vector<std::string_view> parts = SplitDots(ip);
  if (parts.size() != 4) return Error(Code::kInvalidParameter, "ip format err");
  uint32_t out = 0;
  for (int i = 3; i >= 0; --i) {
    // Signed, so that "-1" parses and gets the range error.
    int32_t v = 0;
    if (!ParseWhole(parts[i], v)) {
      return Error(Code::kInvalidParameter,
                   fmt::format("ip part \"{}\" is not a number", parts[i]));
    }
    if (v < 0 || v > 255) {
      return Error(Code::kInvalidParameter,
                   fmt::format("ip part {} out of range 0-255", v));
    }
    out = out << 8 | static_cast<uint32_t>(v);
  }
  return out;
}

bool IpStrCmp(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < 4; ++i) {
    int64_t x = i < pa.size() ? PartOrZero(pa[i]) : 0;
    int64_t y = i < pb.size() ? PartOrZero(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

Status Ip2array(std::string_view ip, std::array<uint8_t, 4>& out) {
  out = {0, 0, 0, 0};
  std::vector<std::string_view> parts = SplitDots(ip);
  if (parts.size() != 4)
    return Error(Code::kInvalidParameter, "format invalid");
  for (size_t i = 0; i < 4; ++i) {
    uint32_t v = 0;
    // "1.x.3.4" gives 1, 0, 3, 4. A number too large for 32 bits also becomes 0, while 256 is an
    // error.
    if (!ParseWhole(parts[i], v)) v = 0;
    if (v > 255) return Error(Code::kInvalidParameter, "format invalid");
    out[i] = static_cast<uint8_t>(v);
  }
  return OkStatus();
}

std::string IpArray2Str(std::span<const uint8_t> bytes) {
  return fmt::format("{}", fmt::join(bytes, "."));
}

}  // namespace vek::net
