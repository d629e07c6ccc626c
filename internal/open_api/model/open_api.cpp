/*
 * Encodes search results from the outside in: the page converts its records, each device its
 * coordinate, through the to_json overloads found by argument-dependent lookup.
 */
#include "internal/open_api/model/open_api.h"

#include "common/utils/json/record.h"

namespace vek::open_api {

void to_json(Json& j, const DeviceCoordinate& v) {
  j = {{"coords", v.coords}};
  utils::PutIfNotEmpty(j, "csr", v.csr);
}

void to_json(Json& j, const Device& v) {
  j = {{"uid", v.uid},
       {"name", v.name},
       {"type", static_cast<int>(v.type)},
       {"online", v.online},
       {"onlineTime", v.online_time},
       {"sid", v.sid},
       {"sidGroup", v.sid_group},
       {"series", v.series},
       {"version", v.version},
       {"product", v.product}};
  utils::PutIfNotEmpty(j, "power", v.power);
  utils::PutIfNotEmpty(j, "coordinate", v.coordinate);
  utils::PutIfNotEmpty(j, "userData", v.user_data);
}

void to_json(Json& j, const SearchDevicesOutput& v) {
  // This assignment replaces the whole value, so the records must be added after it.
  j = db::ToJson(v.page);
  j["records"] = v.records;
}

}  // namespace vek::open_api
