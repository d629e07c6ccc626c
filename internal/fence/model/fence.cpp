/*
 * Converts the fence records to and from JSON by nesting calls: a Fence writes its Param, which
 * writes its Properties, and each level then adds its own keys to the same flat object. Reading
 * walks the same levels over one object.
 */
#include "internal/fence/model/fence.h"

#include "common/utils/json/record.h"

namespace vek::fence {

void to_json(Json& j, const Properties& v) {
  j = {{"enable", v.enable},
       {"bounds", v.bounds},
       {"leaveBuffer", v.leave_buffer}};
  utils::PutIfNotEmpty(j, "includes", v.includes);
  utils::PutIfNotEmpty(j, "excludes", v.excludes);
}

void from_json(const Json& j, Properties& v) {
  utils::ReadField(j, "enable", v.enable);
  utils::ReadField(j, "bounds", v.bounds);
  utils::ReadField(j, "leaveBuffer", v.leave_buffer);
  utils::ReadField(j, "includes", v.includes);
  utils::ReadField(j, "excludes", v.excludes);
}

void to_json(Json& j, const Param& v) {
  // Must run first: it assigns the whole object, so keys set before it would be lost.
  to_json(j, v.properties);
  j["name"] = v.name;
  utils::PutIfNotEmpty(j, "userData", v.user_data);
}

void from_json(const Json& j, Param& v) {
  from_json(j, v.properties);
  utils::ReadField(j, "name", v.name);
  utils::ReadField(j, "userData", v.user_data);
}

void to_json(Json& j, const Fence& v) {
  to_json(j, v.param);
  j["id"] = v.id;
  j["mapId"] = v.map_id;
}

void from_json(const Json& j, Fence& v) {
  from_json(j, v.param);
  utils::ReadField(j, "id", v.id);
  utils::ReadField(j, "mapId", v.map_id);
}

void to_json(Json& j, const InFence& v) {
  j = {{"id", v.id}};
  utils::PutIfNotEmpty(j, "name", v.name);
  utils::PutIfNotEmpty(j, "userData", v.user_data);
}

void from_json(const Json& j, InFence& v) {
  utils::ReadField(j, "id", v.id);
  utils::ReadField(j, "name", v.name);
  utils::ReadField(j, "userData", v.user_data);
}

const std::vector<InFence>& QueryInFencesOutput::Fences() const {
  // Shared by every answer without a list, so the returned reference stays valid after the call.
  static const std::vector<InFence> kNone;
  return fences ? *fences : kNone;
}

void to_json(Json& j, const QueryInFencesOutput& v) {
  j = {{"fences", v.Fences()}};
}

void to_json(Json& j, const SearchFenceOutput& v) {
  // The page's object becomes the base, and the records join its keys.
  j = db::ToJson(v.page);
  j["records"] = v.records;
}

}  // namespace vek::fence
