/*
 * Holds a map's properties as three optional JSON objects and reads or writes values inside them
 * by key path. Text enters through Parse, or through NewProperties when a failure should become an
 * empty value, and leaves through ToJson. Dotted paths are split into keys before lookup, and both
 * reads and writes reach the stored part through Slot. An absent part stays distinct from an empty
 * object until the first Add creates it.
 */
#include "internal/space_map/model/properties.h"

#include "common/core/log.h"
#include "common/utils/json/json.h"
#include "common/utils/json/parse.h"

namespace vek::space_map {

namespace {

// Indexed by the numeric value of Part, so the order here must match the enumerators.
constexpr const char* kPartKeys[] = {"style", "data", "param"};

// Descends through objects only, so a key such as "0" never selects an array element. An empty
// path yields the root itself.
const Json* Find(const Json& root, const std::vector<std::string>& path) {
  const Json* at = &root;
  for (const auto& key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

// Empty segments are kept: "a..b" gives "a", "", "b", and "a." gives "a", "". Only a wholly empty
// input gives no keys.
std::vector<std::string> SplitDottedPath(std::string_view dotted_path) {
  std::vector<std::string> out;
  if (dotted_path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = dotted_path.find('.', start);
    out.emplace_back(dotted_path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<Properties> Properties::Parse(std::string_view text) {
  Properties p;
  if (text.empty()) return p;
  ASSIGN_OR_RETURN(Json doc, utils::ParseJson(text));
  if (!doc.is_object()) {
    return Error(Code::kInvalidRequest, "properties is not a JSON object");
  }
  for (Part part : {Part::kStyle, Part::kData, Part::kParam}) {
    auto it = doc.find(kPartKeys[static_cast<int>(part)]);
    // Other keys and non-object parts are dropped silently: {"style":{},"data":3,"x":1} keeps just
    // style, and ToJson will not write the rest back.
    if (it != doc.end() && it->is_object()) p.Slot(part) = std::move(*it);
  }
  return p;
}

std::optional<Json>& Properties::Slot(Part part) {
  switch (part) {
    case Part::kStyle:
      return style_;
    case Part::kData:
      return data_;
    case Part::kParam:
      break;
  }
  return param_;
}

const std::optional<Json>& Properties::Slot(Part part) const {
  return const_cast<Properties*>(this)->Slot(part);
}

// The pointer refers to the stored part, so it must not outlive this object; the path overloads
// return copies.
const Json* Properties::Get(Part part) const {
  const auto& slot = Slot(part);
  return slot ? &*slot : nullptr;
}

std::optional<Json> Properties::Get(
    Part part, const std::vector<std::string>& path) const {
  const Json* root = Get(part);
  if (root == nullptr) return std::nullopt;
  const Json* at = Find(*root, path);
  if (at == nullptr) return std::nullopt;
  return *at;
}

std::optional<Json> Properties::Get(Part part,
                                    std::string_view dotted_path) const {
  return Get(part, SplitDottedPath(dotted_path));
}

void Properties::Add(Part part, const std::vector<std::string>& path,
                     Json value) {
  auto& slot = Slot(part);
  if (!slot) slot = Json::object();
  utils::SetPath(*slot, path, std::move(value));
  // A write at the root can leave a scalar or array there; resetting it keeps every later lookup
  // working on an object.
  if (!slot->is_object()) slot = Json::object();
}

void Properties::Add(Part part, std::string_view dotted_path, Json value) {
  // Sent to the key-list overload so that a whole-part write also gets its object check.
  if (dotted_path.empty()) {
    Add(part, std::vector<std::string>{}, std::move(value));
    return;
  }
  auto& slot = Slot(part);
  if (!slot) slot = Json::object();
  utils::SetPath(*slot, dotted_path, std::move(value));
}

void Properties::SetMapParam(Json map) {
  Add(Part::kParam, std::vector<std::string>{"map"}, std::move(map));
}

std::optional<Json> Properties::GetMapParam() const {
  return Get(Part::kParam, std::vector<std::string>{"map"});
}

// The key is relative to "map": "a.b" looks up map, a, b, and an empty key returns the whole map
// value.
std::optional<Json> Properties::GetMapParam(std::string_view key) const {
  std::vector<std::string> path{"map"};
  for (auto& s : SplitDottedPath(key)) path.push_back(std::move(s));
  return Get(Part::kParam, path);
}

Json Properties::ToJson() const {
  Json out = Json::object();
  for (Part part : {Part::kStyle, Part::kData, Part::kParam}) {
    if (const Json* p = Get(part)) out[kPartKeys[static_cast<int>(part)]] = *p;
  }
  return out;
}

// Callers cannot tell unreadable text from empty text by the result; only the log shows it, and
// map_id serves just that message.
Properties NewProperties(std::string_view text, uint32_t map_id) {
  auto parsed = Properties::Parse(text);
  if (parsed) return std::move(*parsed);
  VLOG_ERROR("map {} properties unreadable, read as empty: {}", map_id,
             parsed.error().ToString());
  return Properties();
}

}  // namespace vek::space_map
