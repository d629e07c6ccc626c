/*
 * Turns the placement records into JSON and reads a coordinate back. Writers nest: assigning a
 * device, link or coordinate to a Json picks the matching to_json by argument type, so the query
 * outputs reuse the record forms. Each writer first resets its target to an object, so nothing of
 * an earlier value survives.
 */
#include "internal/location/model/map_device.h"

#include "common/utils/json/record.h"
#include "internal/location/model/json_read.h"

namespace vek::location {

void to_json(Json& j, const DeviceCoordinate& v) {
  j = Json::object();
  j["coords"] = v.Coords;
  utils::PutIfNotEmpty(j, "csr", v.Csr);
}

void from_json(const Json& j, DeviceCoordinate& v) {
  // Absent or null "coords" leaves the vector as it was; a present one replaces it whole, with any
  // length, so a caller that needs three numbers must count them.
  if (const Json* m = json_read::Member(j, "coords")) {
    v.Coords = Var(*m).Float64s();
  }
  json_read::Read(j, "csr", v.Csr);
}

void to_json(Json& j, const MapDevice& v) {
  j = Json::object();
  j["uid"] = v.Uid;
  j["name"] = v.Name;
  j["type"] = static_cast<int>(v.Type);
  j["online"] = v.Online;
  j["sid"] = v.Sid;
  // An unset Power becomes null, while a known 0 stays 0.
  j["power"] = v.Power ? Json(*v.Power) : Json();
  j["product"] = v.Product;
  j["disable"] = v.Disable;
  j["unSynced"] = v.UnSynced;
  j["needRestart"] = v.NeedRestart;
  if (v.Coordinate) j["coordinate"] = *v.Coordinate;
  j["properties"] = v.Properties.is_null() ? Json::object() : v.Properties;
}

void to_json(Json& j, const DeviceLinkWithName& v) {
  j = Json::object();
  j["oneUid"] = v.OneUid;
  j["twoUid"] = v.TwoUid;
  utils::PutIfNotEmpty(j, "param", v.Param);
  utils::PutIfNotEmpty(j, "properties", v.Properties);
  j["oneName"] = v.OneName;
  j["twoName"] = v.TwoName;
  j["rate"] = v.Rate;
  j["revRate"] = v.RevRate;
  j["clockOffset"] = v.ClockOffset;
  j["revClockOffset"] = v.RevClockOffset;
  j["measureDis"] = v.MeasureDis;
  j["realDis"] = v.RealDis;
  j["errDis"] = v.ErrDis;
}

void to_json(Json& j, const QueryMapDeviceOutput& v) {
  j = Json::object();
  // Set before the loop so that an empty result still gives [] instead of a missing key.
  j["devices"] = Json::array();
  for (const auto& d : v.Devices) j["devices"].push_back(d);
  j["links"] = Json::array();
  for (const auto& l : v.Links) j["links"].push_back(l);
}

void to_json(Json& j, const QueryMapDeviceCoordinateOutput& v) {
  j = Json::object();
  j["records"] = Json::object();
  for (const auto& [uid, c] : v.Records) j["records"][uid] = c;
}

}  // namespace vek::location
