/*
 * Reads and edits loosely typed documents in which an object may be stored directly or as a text
 * holding JSON. NewJson settles that question for one value, and Get and GetJsons rely on it as
 * they walk, so embedded texts are opened on the way. SetPath walks by pointer instead and changes
 * the document in place. Text is decoded through ParseJson both here and in the unmarshal
 * functions, so its nesting limit applies to embedded documents too.
 */
#include "common/utils/json/json.h"

#include "common/utils/json/parse.h"

namespace vek::utils {

std::optional<Json> NewJson(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    Result<Json> parsed = ParseJson(v.get_ref<const std::string&>());
    // A text such as "[1]" parses but is not an object, so it ends as no map, just like a text
    // that does not parse.
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

std::optional<Json> Get(const Json& m,
                        std::initializer_list<std::string_view> path) {
  if (!m.is_object() || m.empty() || path.size() == 0) return std::nullopt;
  // The walk owns a copy of the current map, because a map decoded from a text exists nowhere
  // inside `m`.
  std::optional<Json> cur = m;
  size_t i = 0;
  for (std::string_view key : path) {
    if (!cur || !cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    // The last member is returned as it is, without NewJson: a text holding an object stays a text
    // when the path ends there.
    if (++i == path.size()) return *it;
    // `it` points into `cur`, which is fine here: NewJson builds its result in full before the
    // assignment replaces `cur`.
    cur = NewJson(*it);
  }
  return std::nullopt;
}

std::optional<Json> Get(const std::optional<Json>& m,
                        std::initializer_list<std::string_view> path) {
  if (!m) return std::nullopt;
  return Get(*m, path);
}

namespace {

// Deep enough for every document the console builds itself.
constexpr int kReleaseDepth = 16;

// Empties the containers below the object or list `j` first, so that
// clearing `j` frees only scalars and empty containers, which the library's
// destructor frees without its heap stack. The loops walk the containers
// themselves: the library's own iterator dispatches on the value's kind at
// every step, and this runs for every position's documents.
void EmptyFromLeaves(Json& j, int depth) {
  // The root is called with 16 and each level passes one less, so containers down to sixteen
  // levels below the root are emptied here. At 0 the children are left to clear(), which destroys
  // them through the library.
  auto below = [depth](Json& v) {
    if (depth > 0 && v.is_structured()) EmptyFromLeaves(v, depth - 1);
  };
  if (j.is_object()) {
    auto& members = j.get_ref<Json::object_t&>();
    for (auto& [key, v] : members) below(v);
    members.clear();
  } else {
    // Only objects and lists are passed in, so what is not an object is a list; get_ref would
    // throw for another kind.
    auto& items = j.get_ref<Json::array_t&>();
    for (Json& v : items) below(v);
    items.clear();
  }
}

}  // namespace

void ReleaseJson(Json& doc) {
  if (doc.is_structured()) EmptyFromLeaves(doc, kReleaseDepth);
  // Emptying leaves an object or list of size zero, so the null has to be assigned separately.
  doc = nullptr;
}

Var GetVar(const Json& m, std::initializer_list<std::string_view> path) {
  std::optional<Json> v = Get(m, path);
  return v ? Var(std::move(*v)) : Var();
}

std::optional<std::vector<Json>> GetJsons(const Json& m, std::string_view key) {
  if (!m.is_object()) return std::nullopt;
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  std::vector<Var> list = Var(*it).List();
  if (list.empty()) return std::nullopt;
  std::vector<Json> out;
  out.reserve(list.size());
  for (const Var& e : list) {
    std::optional<Json> j = NewJson(e.json());
    // An element that is no map still takes a slot, so indexes match the source list: [{"x":1}, 5]
    // gives {"x":1} and null.
    out.push_back(j ? std::move(*j) : Json());
  }
  return out;
}

void SetPath(Json& doc, std::string_view path, Json value) {
  Json* cur = &doc;
  while (true) {
    // Must come before the indexing below, which throws on a number, text or list. With {"cfg":5}
    // and "cfg.level", the second pass finds 5 and replaces it by an object.
    if (!cur->is_object()) *cur = Json::object();
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      (*cur)[std::string(path)] = std::move(value);
      return;
    }
    // A missing key is inserted as null here, and the next pass turns that null into an object.
    cur = &(*cur)[std::string(path.substr(0, dot))];
    path.remove_prefix(dot + 1);
  }
}

void SetPath(Json& doc, const std::vector<std::string>& segments, Json value) {
  Json* cur = &doc;
  // The loop takes in the last key too, so `cur` ends on the slot to be written. With no segments
  // it still points at `doc`, and the value replaces the whole document.
  for (const auto& key : segments) {
    if (!cur->is_object()) *cur = Json::object();
    cur = &(*cur)[key];
  }
  *cur = std::move(value);
}

namespace {
Status DecodeInto(JsonMap& m, std::string_view text) {
  Result<Json> result = ParseJson(text);
  if (!result) return OkStatus();  // not JSON: left alone
  Json& parsed = *result;
  if (parsed.is_null()) {
    m = Json();
    return OkStatus();
  }
  if (!parsed.is_object()) {
    return Error(
        Code::kInvalidParameter,
        fmt::format("json: cannot decode {} into a map", parsed.type_name()));
  }
  if (!m.is_object()) m = Json::object();
  // The merge is one level deep: {"a":{"y":2}} over {"a":{"x":1}} leaves {"a":{"y":2}}, while
  // members absent from the text are kept.
  for (auto& [k, v] : parsed.items()) m[k] = std::move(v);
  return OkStatus();
}
}  // namespace

Status UnmarshalValue(JsonMap& m, const Json& v) {
  if (v.is_string()) return DecodeInto(m, v.get_ref<const std::string&>());
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return DecodeInto(
        m, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (v.is_object()) m = v;
  return OkStatus();
}

Status UnmarshalBytes(JsonMap& m, std::string_view bytes) {
  return DecodeInto(m, bytes);
}

}  // namespace vek::utils
