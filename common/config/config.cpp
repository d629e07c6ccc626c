/*
 * Turns YAML or JSON text into one Json document and answers dotted-path reads from it. Value and
 * String fetch the installed adapter under g_mu, then query it with the lock released; both
 * adapters here walk their document with Lookup. The file-backed one loads on first use and keeps
 * the outcome, error included. Failures travel as Result up to Value, which flattens them to
 * nullopt, so String returns its default for a broken file too.
 */
#include "common/config/config.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "common/resource/resource_tree.h"
#include "common/utils/json/parse.h"

namespace vek::config {
namespace {

Json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
    return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integer goes before float because "7" would also parse as 7.0, and each must consume the whole
  // text. "0.5" stops at the dot as an integer and becomes a float; "1.2.3" fails both and stays
  // text; an integer beyond int64_t falls through to float.
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return i;
  double d = 0;
  auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec2 == std::errc() && p2 == s.data() + s.size()) return d;
  return s;
}

Json YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // A quoted scalar has the tag "!" and stays text.
      if (n.Tag() == "!") return n.Scalar();
      return PlainScalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& e : n) arr.push_back(YamlToJson(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      // Keys stay text even when they look numeric. A list or map used as a key throws here, and
      // ParseYaml's catch reports it.
      for (const auto& kv : n)
        obj[kv.first.as<std::string>()] = YamlToJson(kv.second);
      return obj;
    }
  }
  return nullptr;
}

std::mutex g_mu;
std::shared_ptr<Adapter> g_adapter;  // guarded by g_mu

}  // namespace

// An empty pattern yields the whole document, and a present null comes back as a Json null, not
// nullopt. For "list.1", the first round steps to the array, the second takes its element 1.
std::optional<Json> Lookup(const Json& doc, std::string_view pattern) {
  const Json* cur = &doc;
  while (!pattern.empty()) {
    size_t dot = pattern.find('.');
    std::string_view part = pattern.substr(0, dot);
    pattern = dot == std::string_view::npos ? std::string_view()
                                            : pattern.substr(dot + 1);
    if (cur->is_object()) {
      auto it = cur->find(std::string(part));
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      auto [p, ec] =
          std::from_chars(part.data(), part.data() + part.size(), idx);
      if (ec != std::errc() || p != part.data() + part.size() ||
          idx >= cur->size()) {
        return std::nullopt;
      }
      cur = &(*cur)[idx];
    } else {
      return std::nullopt;
    }
  }
  return *cur;
}

Result<Json> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Json j = YamlToJson(root);
    // An empty text parses to null; as an empty map, lookups simply find nothing.
    if (j.is_null()) j = Json::object();
    return j;
  } catch (const std::exception& e) {
    return Error(Code::kInvalidConfiguration,
                 "configuration file does not parse", e.what());
  }
}

Result<std::optional<Json>> MemoryAdapter::Get(const Context&,
                                               std::string_view pattern) {
  return Lookup(data_, pattern);
}

Result<Json> ResourceFileAdapter::Load() {
  auto content = resource::Get(path_);
  if (!content) {
    return Errorf(Code::kMissingConfiguration,
                  "configuration file {} not found", path_);
  }
  auto ends_with = [&](std::string_view ext) {
    return path_.size() >= ext.size() &&
           path_.compare(path_.size() - ext.size(), ext.size(), ext) == 0;
  };
  bool json = ends_with(".json");
  if (!json && !ends_with(".yaml") && !ends_with(".yml")) {
    size_t first = content->find_first_not_of(" \t\r\n");
    json = first != std::string_view::npos && (*content)[first] == '{';
  }
  if (json) {
    Result<Json> j = utils::ParseJson(*content);
    if (!j)
      return Error(Code::kInvalidConfiguration,
                   "configuration file does not parse", j.error().ToString());
    return j;
  }
  return ParseYaml(*content);
}

Result<Json> ResourceFileAdapter::Data(const Context&) {
  // Concurrent first readers wait here for one load. Load returns its errors instead of throwing
  // them, so a failure also completes the once_flag and is not retried.
  std::call_once(once_, [this] { loaded_ = Load(); });
  return loaded_;
}

Result<std::optional<Json>> ResourceFileAdapter::Get(const Context& ctx,
                                                     std::string_view pattern) {
  ASSIGN_OR_RETURN(Json doc, Data(ctx));
  return Lookup(doc, pattern);
}

// The returned shared_ptr keeps the adapter alive for a reader even if SetAdapter replaces it
// meanwhile. After SetAdapter(nullptr), the next call installs an empty document.
std::shared_ptr<Adapter> GetAdapter() {
  std::lock_guard lock(g_mu);
  if (!g_adapter) g_adapter = std::make_shared<MemoryAdapter>(Json::object());
  return g_adapter;
}

void SetAdapter(std::shared_ptr<Adapter> adapter) {
  std::lock_guard lock(g_mu);
  g_adapter = std::move(adapter);
}

std::optional<Json> Value(const Context& ctx, std::string_view pattern) {
  auto r = GetAdapter()->Get(ctx, pattern);
  if (!r) return std::nullopt;
  return *r;
}

std::string String(const Context& ctx, std::string_view pattern,
                   std::string def) {
  auto v = Value(ctx, pattern);
  // An explicit null counts as absent, but false, 0 and "" do not select the default.
  if (!v || v->is_null()) return def;
  return Var(*v).String();
}

}  // namespace vek::config
