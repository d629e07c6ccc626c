/*
 * Turns bytes into hexadecimal or base64 text and back. The digit functions return -1 for a
 * character outside their alphabet, which is how the decoders find a fault. The lenient decoders
 * then stop and return what they have so far. The strict ones are built on them and turn a
 * cut-short result into nullopt, by comparing lengths afterwards for hexadecimal and by checking
 * the characters beforehand for base64.
 */
#include "common/bin_to_json/string_codec.h"

#include <span>

namespace vek::bin {
namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The order must agree with B64Digit: index 26 is 'a', 52 is '0', 62 is '+' and 63 is '/'.
constexpr char kB64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int B64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

Bytes HexDecode(std::string_view s) {
  Bytes out;
  // Written as i + 1 < size because size() - 1 would wrap round on empty text.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: 01 02 03 gives 0, 16, 8, 3, hence
    // "AQID".
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63],
            kB64[v & 63]};
  }
  // The loop leaves zero, one or two bytes. One byte fills two digits, the second padded with zero
  // bits: 01 gives "AQ==".
  if (b.size() - i == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

Bytes Base64Decode(std::string_view s) {
  Bytes out;
  uint32_t acc = 0;
  int n = 0;
  for (char c : s) {
    if (c == '=') break;
    int d = B64Digit(c);
    if (d < 0) break;
    acc = acc << 6 | static_cast<uint32_t>(d);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Left-over digits hold spare low bits that are shifted out. "AQ" is 12 bits with value 16, and
  // 16 >> 4 is the byte 1; "AQI" is 18 bits and gives 1 and 2. A single left-over digit has only 6
  // bits and yields nothing.
  if (n == 2) out.push_back(static_cast<uint8_t>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

std::optional<Bytes> HexDecodeStrict(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out = HexDecode(s);
  // HexDecode stops at a bad pair, so a short result reveals the fault: "0z" gives 0 bytes where 1
  // was due.
  if (out.size() * 2 != s.size()) return std::nullopt;
  return out;
}

std::optional<Bytes> Base64DecodeStrict(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. "A===" leaves the body "A=", whose "=" is then refused as no
  // digit.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = s.substr(0, s.size() - pad);
  for (char c : body) {
    if (B64Digit(c) < 0) return std::nullopt;
  }
  return Base64Decode(body);
}

}  // namespace vek::bin
