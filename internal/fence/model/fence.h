// Records of the fences: a polygon in a map's local metres with an enable
// flag, a leave buffer and optional uid lists. JSON keys as the REST API and
// the "properties" column show them; members marked "left out when empty"
// are omitted from JSON when empty. from_json reads what to_json writes: a
// missing member keeps its default; a member of the wrong type throws
// nlohmann::json::exception (callers catch it at their adapter).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"

namespace vek::fence {

inline constexpr char kFenceTable[] = "fence";

// A point [x, y] (further numbers are carried but not used), a ring of
// points, a polygon of rings: the outline first, then the holes.
using Point = std::vector<double>;
using Ring = std::vector<Point>;
using Polygon = std::vector<Ring>;

// The fence parameters, stored as the JSON text of the "properties" column:
// "enable", "bounds", "leaveBuffer", "includes" and "excludes" (both left out
// when empty).
struct Properties {
  bool enable = false;
  Polygon bounds;
  double leave_buffer = 0;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
};

// "name", the Properties keys beside it, "userData" (left out when empty).
struct Param {
  std::string name;
  Properties properties;
  Json user_data;
};

// "id", "mapId" and the Param keys beside them.
struct Fence {
  uint32_t id = 0;
  uint32_t map_id = 0;
  Param param;
};

// A fence that holds a position: "id", "name" and "userData" (both left out
// when empty).
struct InFence {
  uint32_t id = 0;
  std::string name;
  Json user_data;
};

struct AddFenceInput {
  uint32_t map_id = 0;
  Param param;
};
struct AddFenceOutput {
  uint32_t id = 0;
};

struct DeleteFenceInput {
  uint32_t id = 0;
};

struct DeleteFenceByMapIdsInput {
  std::vector<uint32_t> map_ids;
};

struct LoadFenceInput {
  uint32_t id = 0;
};
struct LoadFenceOutput {
  std::optional<Fence> record;
};

struct QueryInFencesInput {
  std::string uid;
  uint32_t map_id = 0;
  std::vector<double> pos;
};
// "fences". The list is shared with the fence index's state of the device
// and with every later answer that finds the same fences, so an answer
// copies a pointer, not names or user data; it is never modified once
// built. Null means no fence.
struct QueryInFencesOutput {
  std::shared_ptr<const std::vector<InFence>> fences;

  // The fences (an empty list when `fences` is null).
  const std::vector<InFence>& Fences() const;
};

struct SearchFenceInput {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> map_ids;
  std::string query;
  db::PageInput page;
};
// "records", "total", "nextToken".
struct SearchFenceOutput {
  std::vector<Fence> records;
  db::PageOutput page;
};

struct UpdateFenceInput {
  uint32_t id = 0;
  Param param;
};

void to_json(Json& j, const Properties& v);
void from_json(const Json& j, Properties& v);
void to_json(Json& j, const Param& v);
void from_json(const Json& j, Param& v);
void to_json(Json& j, const Fence& v);
void from_json(const Json& j, Fence& v);
void to_json(Json& j, const InFence& v);
void from_json(const Json& j, InFence& v);
void to_json(Json& j, const QueryInFencesOutput& v);
void to_json(Json& j, const SearchFenceOutput& v);

}  // namespace vek::fence
