/*
 * Converts tag groups and backup lists between JSON and their records, reading leniently so that a
 * malformed body yields empty lists.
 */
#include "internal/location/model/config.h"

#include "internal/location/model/json_read.h"

namespace vek::location {

void from_json(const Json& j, GroupTags& v) {
  // Cleared before the checks, so a reused record keeps no old tags.
  v.Tags.clear();
  const Json* tags = json_read::Member(j, "tags");
  if (!tags || !tags->is_array()) return;
  for (const Json& t : *tags) v.Tags.push_back(Var(t).String());
}

void from_json(const Json& j, UpdateLocationGroupTagsInput& v) {
  v.Groups.clear();
  const Json* groups = json_read::Member(j, "groups");
  if (!groups || !groups->is_array()) return;
  // A malformed group still adds an empty entry, which keeps the positions of the others.
  for (const Json& g : *groups) {
    GroupTags group;
    from_json(g, group);
    v.Groups.push_back(std::move(group));
  }
}

void to_json(Json& j, const GroupTags& v) { j = Json{{"tags", v.Tags}}; }

void to_json(Json& j, const LoadLocationGroupTagsOutput& v) {
  j = Json{{"groups", Json::array()}};
  for (const auto& g : v.Groups) {
    // Written by hand, since converting g itself would use the GroupTags overload and lose the
    // names.
    j["groups"].push_back(Json{{"tags", g.Tags}, {"names", g.Names}});
  }
}

void to_json(Json& j, const SearchBackupOutput& v) {
  j = Json{{"records", Json::array()}, {"total", v.Total}};
  for (const auto& r : v.Records) {
    j["records"].push_back(
        Json{{"id", r.Id}, {"name", r.Name}, {"time", r.Time}});
  }
}

}  // namespace vek::location
