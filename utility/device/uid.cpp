/*
 * Converts 64-bit device ids to hex text and back, lowest byte first, and holds the letter case
 * used for output. One atomic flag, shared by the whole process, selects that case; parsing and
 * checking accept both cases and ignore it. Uids built before the flag is switched on keep their
 * lower case.
 */
#include "utility/device/uid.h"

#include <atomic>
#include <cctype>

namespace vek::utility {
namespace {

std::atomic<bool> g_upper{false};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text passes, so callers must check the length themselves.
bool IsHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::string BuildUid(uint64_t id) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // Read once, so a switch made meanwhile cannot mix cases within one uid.
  const char* digits = g_upper.load() ? kUpper : kLower;
  const int bytes = (id >> 48) != 0 ? 8 : 6;
  // Sized at once: a six-byte uid (12 digits) stays in the string's own
  // buffer, with no allocation.
  std::string out(static_cast<size_t>(2 * bytes), '0');
  for (int i = 0; i < bytes; ++i) {
    unsigned b = static_cast<unsigned>((id >> (8 * i)) & 0xFF);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

uint64_t ParseUid(std::string_view uid) {
  if (!IsHex(uid)) return 0;
  size_t bytes = uid.size() / 2;
  // Lets through 6 bytes, or 8 and more. The 0 returned here is also the id of "000000000000";
  // CheckUid tells the two apart.
  if (bytes != 6 && bytes < 8) return 0;
  size_t used = bytes < 8 ? bytes : 8;
  uint64_t id = 0;
  for (size_t i = 0; i < used; ++i) {
    uint64_t b = static_cast<uint64_t>(HexValue(uid[2 * i]) << 4 |
                                       HexValue(uid[2 * i + 1]));
    id |= b << (8 * i);
  }
  return id;
}

bool CheckUid(std::string_view uid) {
  return (uid.size() == 12 || uid.size() == 16) && IsHex(uid);
}

bool UidUpperCase() { return g_upper.load(); }

bool EnableUidUpperCase() {
  bool expected = false;
  // The atomic exchange lets just one of several concurrent callers see true.
  return g_upper.compare_exchange_strong(expected, true);
}

std::string ToInstallationCase(std::string_view uid) {
  const bool upper = g_upper.load();
  std::string out(uid);
  for (char& c : out) {
    // std::tolower and std::toupper are undefined for negative char values, hence the unsigned
    // step.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

namespace testing {
void ResetUidCaseMode() { g_upper.store(false); }
}  // namespace testing

}  // namespace vek::utility
