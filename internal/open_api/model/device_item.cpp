/*
 * Copies a found device into the outward record and encodes that record as JSON, adding the
 * optional members only when they hold something.
 */
#include "internal/open_api/model/device_item.h"

namespace vek::open_api {

Json DeviceItem::ToJson() const {
  Json j = {{"type", static_cast<int>(type)},
            {"online", online},
            {"onlineTime", online_time},
            {"uid", uid},
            {"product", product},
            {"name", name},
            {"series", series},
            {"version", version}};
  if (power) j["power"] = *power;
  if (coordinate) {
    Json c = Json::object();
    // A coordinate without numbers still gives "coordinate": {}; only an absent one drops the key.
    if (!coordinate->coords.empty()) c["coords"] = coordinate->coords;
    j["coordinate"] = std::move(c);
  }
  // Null and {} both count as empty; other values, such as [] or 0, are written.
  const bool empty_user_data =
      user_data.is_null() || (user_data.is_object() && user_data.empty());
  if (!empty_user_data) j["userData"] = user_data;
  return j;
}

DeviceItem DeviceItemOf(const Device& d) {
  DeviceItem item;
  item.type = d.type;
  item.online = d.online;
  item.online_time = d.online_time;
  item.uid = d.uid;
  item.power = d.power;
  item.product = d.product;
  if (d.coordinate)
    item.coordinate = DeviceItemCoordinate{d.coordinate->coords};
  item.name = d.name;
  item.user_data = d.user_data;
  item.series = d.series;
  item.version = d.version;
  return item;
}

}  // namespace vek::open_api
