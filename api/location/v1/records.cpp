/*
 * Converts the shared location records to JSON and reads them from the members of a request. The
 * readers take null as an empty result and stop at the first bad element, returning its error
 * instead of a partial record. Lists go through ReadList, which applies a reader to one element at
 * a time. The writers of derived records start from the JSON of their base and add keys to it.
 */
#include "api/location/v1/records.h"

#include <charconv>
#include <cmath>

#include "common/web/bind.h"

namespace vek::api::location::v1 {

namespace {

// Numbers and booleans are never empty here, so a document holding 0 or false is still written by
// PutDoc.
bool IsEmptyDoc(const Json& j) {
  return j.is_null() ||
         ((j.is_object() || j.is_array() || j.is_string()) && j.empty());
}

void PutDoc(Json& j, const char* key, const Json& v) {
  if (!IsEmptyDoc(v)) j[key] = v;
}

// Names the outer member only, not the element or key that was wrong.
Error Mismatch(const char* what) {
  return Errorf(Code::kValidationFailed, "{} has a wrong type", what);
}

// A finite number, also one written as text.
std::optional<double> Number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  double d = 0;
  // from_chars ignores the locale and takes neither leading blanks nor a plus sign, so " 1" and
  // "+1" are refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed: "12.5" gives 12.5, but "12m" stops at the m and is refused.
  // The finite check is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

Result<DeviceLinkParam> ReadLinkParam(const Json& v) {
  DeviceLinkParam p;
  web::Binder b(v);
  b.Json("param", p.param);
  b.Json("properties", p.properties);
  RETURN_IF_ERROR(b.status());
  return p;
}

// Only types are checked here; an empty uid is not looked for.
Result<Link> ReadLink(const Json& v) {
  if (!v.is_object()) return Mismatch("links");
  Link l;
  web::Binder b(v);
  b.String("oneUid", l.one_uid);
  b.String("twoUid", l.two_uid);
  RETURN_IF_ERROR(b.status());
  return l;
}

template <typename T, typename Fn>
Result<std::vector<T>> ReadList(const Json& v, const char* what, Fn read) {
  std::vector<T> out;
  // Null covers a missing member as well, since callers pass a null document for one.
  if (v.is_null()) return out;
  if (!v.is_array()) return Mismatch(what);
  out.reserve(v.size());
  for (const Json& item : v) {
    // An error of the element reader is passed on unchanged; `what` is used only when the value
    // itself is not a list.
    ASSIGN_OR_RETURN(T t, read(item));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The key "coords" is written even for an empty list, as [].
Json DeviceCoordinate::ToJson() const {
  Json j = {{"coords", coords}};
  if (!csr.empty()) j["csr"] = csr;
  return j;
}

Json DeviceLinkWithName::ToJson() const {
  Json j = {{"oneUid", one_uid}, {"twoUid", two_uid}};
  // Only these two documents may be left out; the names and measurements below are written even
  // when empty or 0.
  PutDoc(j, "param", param);
  PutDoc(j, "properties", properties);
  j["oneName"] = one_name;
  j["twoName"] = two_name;
  j["rate"] = rate;
  j["revRate"] = rev_rate;
  j["measureDis"] = measure_dis;
  j["realDis"] = real_dis;
  j["errDis"] = err_dis;
  j["clockOffset"] = clock_offset;
  j["revClockOffset"] = rev_clock_offset;
  return j;
}

Json MapDevice::ToJson() const {
  Json j = {{"uid", uid}, {"name", name}, {"type", type}, {"online", online}};
  if (sid != 0) j["sid"] = sid;
  // Tests whether a value is present, not whether it is nonzero, so a power of 0 is written.
  if (power) j["power"] = *power;
  if (!product.empty()) j["product"] = product;
  if (need_restart) j["needRestart"] = true;
  if (map_id != 0) j["mapId"] = map_id;
  return j;
}

Json MapDeviceDetail::ToJson() const {
  // ToJson is not virtual, so the base is called by name, and a call through a MapDevice reference
  // would give only the base keys.
  Json j = MapDevice::ToJson();
  if (coordinate) j["coordinate"] = coordinate->ToJson();
  PutDoc(j, "properties", properties);
  if (disable) j["disable"] = true;
  if (un_synced) j["unSynced"] = true;
  return j;
}

Json LoadGroupTags::ToJson() const {
  Json j = {{"tags", tags}};
  if (!names.empty()) j["names"] = names;
  return j;
}

Json SearchBackup::ToJson() const {
  return {{"id", id}, {"name", name}, {"time", time}};
}

Json MapFeatureParam::ToJson() const {
  // Null properties become {}, so the key is present in the answer and never null.
  return {{"type", type},
          {"properties", properties.is_null() ? Json::object() : properties}};
}

Json MapFeature::ToJson() const {
  Json j = MapFeatureParam::ToJson();
  j["id"] = id;
  return j;
}

Result<std::vector<Link>> ReadLinks(const Json& v) {
  return ReadList<Link>(v, "links", ReadLink);
}

Result<std::vector<DeviceLink>> ReadDeviceLinks(const Json& v) {
  return ReadList<DeviceLink>(
      v, "links", [](const Json& item) -> Result<DeviceLink> {
        ASSIGN_OR_RETURN(Link l, ReadLink(item));
        ASSIGN_OR_RETURN(DeviceLinkParam p, ReadLinkParam(item));
        DeviceLink out;
        // DeviceLink inherits from both Link and DeviceLinkParam. The same JSON item is read
        // twice, once for each base, and the casts assign each half without touching the other.
        static_cast<Link&>(out) = std::move(l);
        static_cast<DeviceLinkParam&>(out) = std::move(p);
        return out;
      });
}

Result<std::map<std::string, DeviceLinkParam>> ReadLinkParams(const Json& v) {
  std::map<std::string, DeviceLinkParam> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Mismatch("links");
  for (const auto& [uid, item] : v.items()) {
    // A null item passes as a link without parameters, and its uid is still a key of the result.
    if (!item.is_object() && !item.is_null()) return Mismatch("links");
    ASSIGN_OR_RETURN(out[uid], ReadLinkParam(item));
  }
  return out;
}

Result<std::vector<GroupTags>> ReadGroups(const Json& v) {
  return ReadList<GroupTags>(v, "groups",
                             [](const Json& item) -> Result<GroupTags> {
                               if (!item.is_object()) return Mismatch("groups");
                               GroupTags g;
                               web::Binder b(item);
                               b.Strings("tags", g.tags);
                               RETURN_IF_ERROR(b.status());
                               return g;
                             });
}

Result<Optimize> ReadOptimize(const Json& v) {
  Optimize o;
  if (v.is_null()) return o;
  if (!v.is_object()) return Mismatch("optimize");
  // value() throws on anything but an object, so the check above must come first. A missing key
  // gives null, which ReadList turns into an empty list.
  auto dis = ReadList<DisOption>(v.value("disOptions", Json()), "disOptions",
                                 [](const Json& item) -> Result<DisOption> {
                                   if (!item.is_object())
                                     return Mismatch("disOptions");
                                   DisOption d;
                                   double dis = 0;
                                   web::Binder b(item);
                                   b.String("oneUid", d.one_uid);
                                   b.String("twoUid", d.two_uid);
                                   b.Double("dis", dis);
                                   RETURN_IF_ERROR(b.status());
                                   // The binder reads a double and the record stores a float,
                                   // which keeps about seven significant digits.
                                   d.dis = static_cast<float>(dis);
                                   return d;
                                 });
  if (!dis) return dis.error();
  o.dis_options = std::move(*dis);
  auto coors = ReadList<CoorsOption>(
      v.value("coorsOption", Json()), "coorsOption",
      [](const Json& item) -> Result<CoorsOption> {
        if (!item.is_object()) return Mismatch("coorsOption");
        CoorsOption c;
        web::Binder b(item);
        // This key is spelled with a capital U, unlike the other uid keys.
        b.String("Uid", c.uid);
        RETURN_IF_ERROR(b.status());
        // Pairs each key with the member it fills, so the three axes share one set of checks.
        for (auto [key, out] : {std::pair{"x", &c.x}, std::pair{"y", &c.y},
                                std::pair{"z", &c.z}}) {
          auto it = item.find(key);
          // A missing or null axis stays unset, which keeps it distinct from a coordinate of 0.
          if (it == item.end() || it->is_null()) continue;
          // Number also takes text, so "1.5" gives 1.5, while "?" refuses the whole request
          // member.
          auto n = Number(*it);
          if (!n) return Mismatch("coorsOption");
          *out = *n;
        }
        return c;
      });
  if (!coors) return coors.error();
  o.coors_option = std::move(*coors);
  return o;
}

Result<std::map<std::string, DeviceCoordinate>> ReadCoordinates(const Json& v) {
  std::map<std::string, DeviceCoordinate> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Mismatch("devices");
  for (const auto& [uid, item] : v.items()) {
    // Stricter than ReadLinkParams: a null item is refused here.
    if (!item.is_object()) return Mismatch("devices");
    DeviceCoordinate c;
    auto coords = item.find("coords");
    // Without "coords" the device is still kept, with an empty list. The number of coordinates is
    // not checked either.
    if (coords != item.end() && !coords->is_null()) {
      if (!coords->is_array()) return Mismatch("devices");
      for (const Json& n : *coords) {
        // Text and numbers may be mixed: [1, "2.5", 3] gives 1, 2.5 and 3. A null element is
        // refused, because skipping it would shift the later coordinates.
        auto d = Number(n);
        if (!d) return Mismatch("devices");
        c.coords.push_back(*d);
      }
    }
    web::Binder b(item);
    b.String("csr", c.csr);
    RETURN_IF_ERROR(b.status());
    out[uid] = std::move(c);
  }
  return out;
}

}  // namespace vek::api::location::v1
