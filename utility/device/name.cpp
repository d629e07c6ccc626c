/*
 * Gives unnamed devices a short label and reads such a label back into kind and number. Parsing
 * cuts off one whole UTF-8 character, maps it to a kind and passes the rest to the lenient number
 * reader. An own name passes through building unchanged, so parsing cannot always recover what was
 * built from.
 */
#include "utility/device/name.h"

#include <fmt/format.h>

#include "common/core/var.h"

namespace vek::utility {
namespace {

DeviceType KindOfLetter(std::string_view first) {
  if (first == "A") return DeviceType::kAnchor;
  if (first == "T") return DeviceType::kTag;
  return DeviceType::kNone;
}

// Length in bytes of the UTF-8 character that starts `s` (1 for stray bytes).
size_t FirstCharLength(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80 &&
         n < 4)
    ++n;
  return n;
}

}  // namespace

std::string BuildDeviceName(DeviceType kind, std::string_view name,
                            int64_t number) {
  if (!name.empty()) return std::string(name);
  if (number <= 0) return std::string();
  if (kind == DeviceType::kAnchor) return fmt::format("A{}", number);
  if (kind == DeviceType::kTag) return fmt::format("T{}", number);
  return std::string();
}

std::pair<DeviceType, int64_t> ParseDeviceName(std::string_view name) {
  if (name.empty()) return {DeviceType::kNone, 0};
  // Cutting after one byte would leave two continuation bytes of "基5" in front of the 5.
  size_t first = FirstCharLength(name);
  DeviceType kind = KindOfLetter(name.substr(0, first));
  if (first == name.size()) return {kind, 0};
  int64_t number = ParseLenientInt64(name.substr(first));
  if (number == 0) return {DeviceType::kNone, 0};
  return {kind, number};
}

}  // namespace vek::utility
