// Loosely typed JSON documents read by key path: device packets, message data
// and the parameter and shadow documents of devices. Pure functions over
// values; thread-safe.
//
// "No map" and "no value" are std::nullopt; a member holding JSON null is a
// present value (null).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::utils {

// A map that fills itself from stored or received values (UnmarshalValue).
using JsonMap = Json;

// The member `key` of `doc`, without copying it; null when `doc` is not an
// object or has no such member. The key is looked up as a view, so the
// members' map does not measure the key text again at every step.
inline const Json& Member(const Json& doc, std::string_view key) {
  static const Json* const kNull = new Json();  // never destroyed
  if (!doc.is_object()) return *kNull;
  auto it = doc.find(key);
  return it == doc.end() ? *kNull : *it;
}

// The map of a value: an object is used as it is; a text holding a JSON
// object is decoded; anything else (null, numbers, lists, other texts) is no
// map.
std::optional<Json> NewJson(const Json& v);

// The member at `path`: every key but the last selects a member that NewJson
// turns into the map for the next key, so members holding JSON object texts
// are decoded on the way. No map, an empty map, an empty path or a missing
// member give no value.
std::optional<Json> Get(const Json& m,
                        std::initializer_list<std::string_view> path);
std::optional<Json> Get(const std::optional<Json>& m,
                        std::initializer_list<std::string_view> path);

// Get wrapped in a Var (lenient accessors); a missing member is an empty Var.
Var GetVar(const Json& m, std::initializer_list<std::string_view> path);

// The member `key` as a list of maps, each element through NewJson (an
// element that is no map becomes null). No map, a member that is not a list
// or an empty list give no list.
std::optional<std::vector<Json>> GetJsons(const Json& m, std::string_view key);

// Sets `value` at the dotted `path` ("cfg.level") inside `doc`: each segment
// but the last selects a member object, created when missing and replaced by
// an object when it holds something else; a `doc` that is not an object
// becomes one. Segments are taken literally (no escaping of dots).
void SetPath(Json& doc, std::string_view path, Json value);
// The same with the path given as segments, each one key whatever it holds
// (for keys that come from outside, such as a uid holding "."). No segment
// replaces `doc` itself.
void SetPath(Json& doc, const std::vector<std::string>& segments, Json value);

// Fills `m` from `v` the way a stored or received value is converted:
//  - a text that is valid JSON is decoded into `m` (an object's members are
//    merged in; null empties it); valid JSON that is not an object fails with
//    kInvalidParameter and leaves `m` unchanged;
//  - an object replaces `m`;
//  - anything else, and text that is not valid JSON, leaves `m` unchanged and
//    succeeds.
Status UnmarshalValue(JsonMap& m, const Json& v);
// The same for raw bytes (always treated as text).
Status UnmarshalBytes(JsonMap& m, std::string_view bytes);

// Frees `doc` and leaves it null. The same as assigning null, but cheaper for
// documents of many small objects and lists (a position packet): the
// library's destructor moves every member of every object and list onto a
// growing heap stack before freeing it, so that arbitrarily deep documents
// cannot exhaust the call stack; here the containers are emptied from the
// leaves up to a bounded depth, and the library's own destructor frees what
// lies deeper.
void ReleaseJson(Json& doc);

}  // namespace vek::utils
