/*
 * Turns device and link kinds into labels, and the device model into JSON and back. GetI18nKey
 * asks the translator first and takes the ToString label when the translation is empty.
 */
#include "common/enum/device_type.h"

#include <fmt/format.h>

#include "common/core/i18n.h"
#include "common/core/var.h"

namespace vek {

std::string ToString(DeviceType t) {
  // Kinds 1 and 6 share a label, as do 3 and 5, so a label cannot be mapped back to its kind.
  switch (static_cast<int>(t)) {
    case 1:
    case 6:
      return "网关";
    case 2:
      return "信标";
    case 3:
    case 5:
      return "标签";
    case 4:
      return "基站";
    case 7:
      return "定位";
    default:
      return "无效";
  }
}

std::string ToString(NodeType t) {
  switch (static_cast<int>(t)) {
    case 1:
      return "直连";
    case 2:
      return "非直连";
    default:
      return "无效";
  }
}

std::string GetI18nKey(DeviceType t, const Context& ctx) {
  std::string s = GetTranslator().Translate(
      ctx, fmt::format("device_type_{}", static_cast<int>(t)));
  if (!s.empty()) return s;
  // Kinds 4 to 7 and unknown kinds fall back to the same fixed labels.
  return ToString(t);
}

std::string GetI18nKey(NodeType t, const Context& ctx) {
  std::string s = GetTranslator().Translate(
      ctx, fmt::format("node_type_{}", static_cast<int>(t)));
  if (!s.empty()) return s;
  return ToString(t);
}

void to_json(nlohmann::json& j, const DeviceModel& m) {
  // Starting from an object makes an empty model "{}" rather than null.
  j = nlohmann::json::object();
  if (m.Type != DeviceType::kNone) j["type"] = static_cast<int>(m.Type);
  if (!m.Protocol.empty()) j["protocol"] = m.Protocol;
}

void from_json(const nlohmann::json& j, DeviceModel& m) {
  // Clears the target first, so a reused model keeps nothing from an earlier record.
  m = DeviceModel{};
  if (!j.is_object()) return;
  // The number is not checked against the enum: 9 stays 9.
  if (auto it = j.find("type"); it != j.end())
    m.Type = static_cast<DeviceType>(Var(*it).Int());
  if (auto it = j.find("protocol"); it != j.end() && it->is_string()) {
    m.Protocol = it->get<std::string>();
  }
}

}  // namespace vek
