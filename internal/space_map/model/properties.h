// The properties document of a map, stored as JSON text in
// "space_map"."properties": three parts, each absent until written,
//   "style"  the style document for the browser's map renderer (without the
//            keys added when it is served, see style.h),
//   "data"   {"sources": {uid: {"resKey": resource key of the source file}}},
//   "param"  {"map": the map's parameters, "sources": {uid: the source's own
//            properties}}.
//
// Paths: a dotted path ("metadata.local") is for literal paths written by our
// own code. A path with a segment that comes from outside (a source uid) is
// given as a list of segments, so that a uid holding "." stays one key.
//
// A value, not thread-safe; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::space_map {

class Properties {
 public:
  enum class Part { kStyle, kData, kParam };

  // An empty container.
  Properties() = default;

  // Reads a stored text: no text or an empty text give an empty container;
  // otherwise the text must be a JSON object (kInvalidRequest otherwise), and
  // its "style", "data" and "param" members that are objects become the
  // parts (a member that is not an object counts as absent).
  static Result<Properties> Parse(std::string_view text);

  // The part, or nullptr when it is absent.
  const Json* Get(Part part) const;
  const Json* Style() const { return Get(Part::kStyle); }
  const Json* Data() const { return Get(Part::kData); }
  const Json* Param() const { return Get(Part::kParam); }

  // The value at the path inside the part; none when the part or a member on
  // the way is absent (or not an object).
  std::optional<Json> Get(Part part,
                          const std::vector<std::string>& path) const;
  std::optional<Json> Get(Part part, std::string_view dotted_path) const;

  // Creates the part as an empty object when it is absent, then sets the
  // value at the path, creating objects on the way (a member on the way that
  // is not an object is replaced by one). An empty path replaces the part
  // itself, which must then be an object (anything else makes it {}).
  void Add(Part part, const std::vector<std::string>& path, Json value);
  void Add(Part part, std::string_view dotted_path, Json value);
  void AddStyle(std::string_view dotted_path, Json value) {
    Add(Part::kStyle, dotted_path, std::move(value));
  }
  void AddData(std::string_view dotted_path, Json value) {
    Add(Part::kData, dotted_path, std::move(value));
  }
  void AddParam(std::string_view dotted_path, Json value) {
    Add(Part::kParam, dotted_path, std::move(value));
  }

  // Creates "param" when absent and replaces its "map" with `map`.
  void SetMapParam(Json map);
  // "param"."map"; none when absent.
  std::optional<Json> GetMapParam() const;
  // "param"."map".<key> (a dotted key reads deeper); none when absent.
  std::optional<Json> GetMapParam(std::string_view key) const;

  // {"style"?, "data"?, "param"?}: absent parts are left out.
  Json ToJson() const;

  bool operator==(const Properties&) const = default;

 private:
  std::optional<Json>& Slot(Part part);
  const std::optional<Json>& Slot(Part part) const;

  std::optional<Json> style_;
  std::optional<Json> data_;
  std::optional<Json> param_;
};

// Properties::Parse for a map's stored text; a text that does not parse as
// an object is logged at ERROR with the map id and read as an empty
// container, so that the next save of the map writes a sound document.
Properties NewProperties(std::string_view text, uint32_t map_id);

// Splits a dotted path at every "."; an empty text gives no segment.
std::vector<std::string> SplitDottedPath(std::string_view dotted_path);

}  // namespace vek::space_map
