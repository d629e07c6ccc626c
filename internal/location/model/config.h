// Records of the location configuration tools of ILocation: the map
// parameters written to the gateway, the gateway's tag groups, the
// configuration backups of a map and the parameter import. JSON names beside
// each field are those of the REST routes. Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "common/db/page.h"

namespace vek::location {

// Writes every map's parameters to the gateway; a non-zero map id also
// rebuilds the wall models afterwards. Uids and NeedRefresh are accepted and
// change nothing.
struct ValidParamInput {
  uint32_t MapId = 0;             // "mapId"
  std::vector<std::string> Uids;  // "uids"
  bool NeedRefresh = false;       // "needRefresh"
};
struct ValidParamOutput {};

// One group of tags of the gateway's "GatewayGroupTagParam" document.
struct GroupTags {
  std::vector<std::string> Tags;  // "tags"
  bool operator==(const GroupTags&) const = default;
};
struct UpdateLocationGroupTagsInput {
  std::vector<GroupTags> Groups;  // "groups"
};
struct UpdateLocationGroupTagsOutput {};
struct LoadLocationGroupTagsInput {};
// A group with the display name of each tag (the uid for an unknown one).
struct LoadGroupTags : GroupTags {
  std::vector<std::string> Names;  // "names"
  bool operator==(const LoadGroupTags&) const = default;
};
struct LoadLocationGroupTagsOutput {
  std::vector<LoadGroupTags> Groups;  // "groups"
};
// "tags" of every group; a group that is not an object, or a "tags" that is
// not a list, reads as empty; non-text tags read by their text form.
void from_json(const Json& j, GroupTags& v);
void from_json(const Json& j, UpdateLocationGroupTagsInput& v);
void to_json(Json& j, const GroupTags& v);
void to_json(Json& j, const LoadLocationGroupTagsOutput& v);

// The backups of a map's location configuration. BuildingId and Name are
// carried for the routes and not used.
struct BackupInput {
  uint32_t BuildingId = 0;  // "buildingId"
  uint32_t MapId = 0;       // "mapId"
  std::string Name;         // "name"
};
struct BackupOutput {};
// Restores backup Id into map MapId (of any map it was taken of).
struct ValidBackupInput {
  uint32_t BuildingId = 0;  // "buildingId"
  uint32_t MapId = 0;       // "mapId"
  int64_t Id = 0;           // "id"
};
struct ValidBackupOutput {};
// Renames backup Id; its output is an empty record of the same type.
struct UpdateBackupInput {
  int64_t Id = 0;    // "id"
  std::string Name;  // "name"
};
struct DeleteBackupInput {
  uint32_t MapId = 0;  // "mapId", not used
  int64_t Id = 0;      // "id"
};
struct DeleteBackupOutput {};
// The backups of a map whose name begins with Query (every one when it is
// empty), newest first; page size 0 lists every match.
struct SearchBackupInput : db::PageInput {
  uint32_t BuildingId = 0;  // "buildingId", not used
  uint32_t MapId = 0;       // "mapId"
  std::string Query;        // "query"
};
struct SearchBackupRecord {
  int64_t Id = 0;    // "id"
  std::string Name;  // "name"
  int64_t Time = 0;  // "time": when it was taken, Unix seconds
  bool operator==(const SearchBackupRecord&) const = default;
};
struct SearchBackupOutput {
  std::vector<SearchBackupRecord> Records;  // "records"
  int64_t Total = 0;                        // "total"
};
void to_json(Json& j, const SearchBackupOutput& v);

// The bytes of an uploaded parameter file for one map.
struct ImportMapDeviceParamInput {
  uint32_t BuildingId = 0;
  uint32_t MapId = 0;
  std::string DevicesParamData;
};
struct ImportMapDeviceParamOutput {};

}  // namespace vek::location
