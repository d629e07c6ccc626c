/*
 * Turns limits and tables into closures that test one JSON value and hand back a normalised copy
 * or an error. Settings are captured by value, so a checker stays valid after its factory returns.
 * Document and chain checkers run other checkers and return the first error unchanged.
 * staticIpChecker delegates in the same way while its switch is off, and otherwise compares the
 * addresses as 32-bit numbers.
 */
#include "internal/iot/consts/checker.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

#include "common/net/ipv4/ipv4.h"
#include "common/text/value_text.h"
#include "common/utils/version/version.h"

namespace vek::iot::consts {
namespace {

Error Invalid(std::string message) {
  return Error(Code::kInternalError, std::move(message));
}

int64_t AsInt(const Json& v) { return Var(v).Int64(); }
std::string AsText(const Json& v) { return Var(v).String(); }

bool IsEvenHexRun(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    // isxdigit is undefined for negative values, which a plain char may hold for bytes from 0x80
    // up, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The address under `key` of `doc` as 32 bits, first byte highest; empty
// text and other failures of Ip2array are errors.
Result<uint32_t> ReadIp(const Json& doc, const std::string& key) {
  auto it = doc.find(key);
  std::string text = it == doc.end() ? std::string() : AsText(*it);
  std::array<uint8_t, 4> b{};
  if (!net::Ip2array(text, b)) {
    return Invalid(fmt::format("{} format invalid", key));
  }
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
         uint32_t{b[3]};
}

std::string IpText(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF,
                     (ip >> 8) & 0xFF, ip & 0xFF);
}

// One bits from the top without a gap, at least one, lowest bit clear.
bool IsSubnetMask(uint32_t m) {
  uint32_t inv = ~m;
  return m != 0 && (m & 1) == 0 && (inv & (inv + 1)) == 0;
}

}  // namespace

Checker int64ScopeChecker(int64_t min, int64_t max) {
  return [min, max](std::string_view name, const Json& value) -> Result<Json> {
    // Text that is no number reads as 0, so it passes whenever 0 lies in the range.
    int64_t v = AsInt(value);
    if (v < min || v > max) {
      return Invalid(fmt::format("{} require {}~{}", name, min, max));
    }
    return Json(v);
  };
}

Checker enumScopeChecker(HMap<int64_t, bool> set) {
  return [set = std::move(set)](std::string_view name,
                                const Json& value) -> Result<Json> {
    int64_t v = AsInt(value);
    if (!set.Has(v)) {
      return Invalid(
          fmt::format("{} require in {}", name, text::ValueText(set.Keys())));
    }
    return Json(v);
  };
}

Checker stringLenChecker(size_t max_len) {
  return [max_len](std::string_view name, const Json& value) -> Result<Json> {
    std::string s = AsText(value);
    if (s.size() > max_len) {
      return Invalid(fmt::format("{} require max len {}", name, max_len));
    }
    return Json(std::move(s));
  };
}

Checker hexFixedLenChecker(size_t bytes) {
  return [bytes](std::string_view name, const Json& value) -> Result<Json> {
    std::string s = AsText(value);
    if (s.empty()) return Json("000000000000");
    // One digit too many gets past here and fails as an odd run below: with 6 bytes, 13 digits
    // give the hex format error and 11 the length error.
    if (s.size() != 2 * bytes && s.size() != 2 * bytes + 1) {
      return Invalid(fmt::format("{} require len {}", name, 2 * bytes));
    }
    if (!IsEvenHexRun(s)) {
      return Invalid(fmt::format("{} hex format invalid", name));
    }
    return Json(std::move(s));
  };
}

Checker arrayFixedLenChecker(size_t len) {
  return [len](std::string_view name, const Json& value) -> Result<Json> {
    // The type is tested first because size() is 1 for a JSON string or number, which would
    // satisfy a len of 1.
    if (!value.is_array() || value.size() != len) {
      return Invalid(fmt::format("{} require len {}", name, len));
    }
    return value;
  };
}

Checker addressChecker() {
  return [](std::string_view name, const Json& value) -> Result<Json> {
    std::string s = AsText(value);
    if (s.empty()) return Invalid(fmt::format("{} empty", name));
    size_t colon = s.find(':');
    if (colon == std::string::npos ||
        s.find(':', colon + 1) != std::string::npos) {
      return Invalid(fmt::format("{} format invalid", name));
    }
    if (utils::ParseUint32(std::string_view(s).substr(colon + 1)) > 65535) {
      return Invalid(fmt::format("{} port invalid", name));
    }
    return Json(std::move(s));
  };
}

Checker ipChecker() {
  return [](std::string_view name, const Json& value) -> Result<Json> {
    std::string s = AsText(value);
    if (s.empty()) return Json("0.0.0.0");
    std::array<uint8_t, 4> b{};
    if (Status st = net::Ip2array(s, b); !st) {
      return Invalid(fmt::format("{} {}", name, st.error().message));
    }
    return Json(net::IpArray2Str(b));
  };
}

Checker mapChecker(CheckerTable fields) {
  return [fields = std::move(fields)](std::string_view,
                                      const Json& value) -> Result<Json> {
    if (!value.is_object()) return Json::object();
    Json doc = value;
    // The loop walks the document, not the table, so a listed field that is absent is neither
    // demanded nor added. `field` refers into the copy, so the assignment below rewrites it in
    // place.
    for (auto& [key, field] : doc.items()) {
      auto it = fields.find(key);
      if (it == fields.end()) continue;
      // The key is passed as the name, so messages begin with the field and not with the
      // document's name.
      ASSIGN_OR_RETURN(field, it->second(key, field));
    }
    return doc;
  };
}

Checker chainChecker(std::vector<Checker> checkers) {
  return [checkers = std::move(checkers)](std::string_view name,
                                          const Json& value) -> Result<Json> {
    Json current = value;
    for (const Checker& c : checkers) {
      ASSIGN_OR_RETURN(current, c(name, current));
    }
    return current;
  };
}

Checker staticIpChecker(std::string switch_key) {
  Checker plain = mapChecker({{"ip", ipChecker()},
                              {"subnetMask", ipChecker()},
                              {"gateway", ipChecker()},
                              {"dns", ipChecker()}});
  return [switch_key = std::move(switch_key), plain = std::move(plain)](
             std::string_view name, const Json& value) -> Result<Json> {
    if (!value.is_object() || value.empty()) return Json::object();
    auto sw = value.find(switch_key);
    if (sw == value.end() || !Var(*sw).Bool()) return plain(name, value);

    // The order mask, ip, gateway decides which error a document with several bad fields gets.
    ASSIGN_OR_RETURN(uint32_t mask, ReadIp(value, "subnetMask"));
    if (!IsSubnetMask(mask)) return Invalid("subnetMask format invalid");
    ASSIGN_OR_RETURN(uint32_t ip, ReadIp(value, "ip"));
    if (ip == 0) return Invalid("ip format invalid");
    ASSIGN_OR_RETURN(uint32_t gateway, ReadIp(value, "gateway"));
    if (gateway == 0) return Invalid("gateway format invalid");
    if ((mask & gateway) != (mask & ip)) {
      return Invalid("the subnet of ip and gateway is not consistent");
    }
    // Only the three fields below are rewritten; "dns" passes as it came, so NetParam runs
    // ipChecker on it in an earlier stage.
    Json doc = value;
    doc["subnetMask"] = IpText(mask);
    doc["ip"] = IpText(ip);
    doc["gateway"] = IpText(gateway);
    return doc;
  };
}

}  // namespace vek::iot::consts
