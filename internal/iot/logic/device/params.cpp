// The parameter and shadow reads of sDevice: stored documents completed with
// the defaults of the device's kind.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/utils/json/parse.h"
#include "internal/iot/logic/device/device_service.h"
#include "internal/iot/logic/device/documents.h"
#include "internal/service/services.h"

namespace vek::iot::device {

namespace {

// Reads the stored parameter and shadow rows of devices and decodes their JSON text; parameters
// are then completed with defaults chosen by device kind. LoadSomeParams and QuerySomeParams fetch
// rows, settle on one model and hand both to WithDefaults, which asks DefaultParams for a document
// per name, merges it into existing rows through CombineParams and appends the rows that are
// missing. Shadow reads stop after decoding and get no defaults. Completed documents go only to
// the caller; no step here stores them.
model::DeviceShadow ToShadow(const ddl::DeviceShadow& row) {
  // The values are positional, so their order must follow the fields of model::DeviceShadow.
  return {row.uid, row.name, DecodeStored(row.reported),
          DecodeStored(row.desired), row.reported_time};
}

std::vector<model::DeviceShadow> ToShadows(
    const std::vector<ddl::DeviceShadow>& rows) {
  std::vector<model::DeviceShadow> out;
  out.reserve(rows.size());
  for (const ddl::DeviceShadow& r : rows) out.push_back(ToShadow(r));
  return out;
}

// An empty name list means every name, not none.
bool Wanted(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() ||
         std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Empty text and text that does not parse both come back as null, so one bad row does not fail the
// whole read.
Json DecodeStored(const std::string& text) {
  if (text.empty()) return Json();
  Result<Json> j = utils::ParseJson(text);
  return j ? std::move(*j) : Json();
}

std::vector<model::DeviceParam> ToParams(
    const std::vector<ddl::DeviceParam>& rows) {
  std::vector<model::DeviceParam> out;
  out.reserve(rows.size());
  for (const ddl::DeviceParam& r : rows) {
    out.push_back({r.uid, r.name, DecodeStored(r.param)});
  }
  return out;
}

const Json& DefaultUwbParam() {
  // Built once on first use and never destroyed, so the returned reference stays valid even during
  // program exit.
  static const Json* doc = new Json{
      {"chan", 5},     {"txPlen", 5},          {"rxPac", 0},    {"txCode", 9},
      {"rxCode", 9},   {"sfdType", 1},         {"dataRate", 1}, {"phrMode", 1},
      {"phrRate", 0},  {"sfdTimeout", 129},    {"stsMode", 0},  {"stsLen", 1},
      {"pdoaMode", 0}, {"enableStsSdc", false}};
  return *doc;
}

// Walks the keys of the default, so the default decides the shape and a stored key it lacks is
// dropped. Stored {"a":{"b":1,"x":2}} with default {"a":{"b":0,"c":3}} gives {"a":{"b":1,"c":3}}:
// b is stored, c is filled in, x is gone.
Json CombineParams(const Json& stored, const Json& def) {
  if (!def.is_object()) return def;
  Json out = Json::object();
  for (const auto& [key, dv] : def.items()) {
    const Json* sv = nullptr;
    if (stored.is_object()) {
      auto it = stored.find(key);
      // A stored null counts as missing, so the default fills it.
      if (it != stored.end() && !it->is_null()) sv = &*it;
    }
    if (!sv) {
      out[key] = dv;
    } else if (sv->is_object() && dv.is_object()) {
      out[key] = CombineParams(*sv, dv);
    } else if (!sv->is_object() && !dv.is_object()) {
      // Arrays are taken whole, not merged by element: stored [1] against [0,0,0] stays [1]. The
      // types need not match either.
      out[key] = *sv;
    } else {
      // One side an object: the default, so a stored value never turns into
      // null.
      out[key] = dv;
    }
  }
  return out;
}

// Has three outcomes: an error when the setting cannot be read, the document, or an empty optional
// when it is missing or not an object. On the last, DefaultParams leaves the name out, so stored
// documents pass through unchanged.
Result<std::optional<Json>> sDevice::TagDefaultParam(const Context& ctx) {
  system::QueryConfigOutput out;
  RETURN_IF_ERROR(service::Config().QueryCacheConfig(
      ctx, {{kTagDefaultParamKey}, ""}, out));
  for (const system::Config& c : out.records) {
    if (c.key == kTagDefaultParamKey && c.value.is_object()) return c.value;
  }
  // Combining with no default would keep no key of the stored documents.
  std::call_once(tag_default_warned_, [] {
    spdlog::warn(
        "setting {} is missing or not an object: stored \"TagParam\" "
        "documents are read without defaults",
        kTagDefaultParamKey);
  });
  return std::optional<Json>();
}

// The first row holding null or an object decides; other JSON types are skipped. An empty optional
// makes DefaultParams fall back to DefaultUwbParam(), whereas {} is a real default without keys.
Result<std::optional<Json>> sDevice::StoredGatewayUwbParam(const Context& ctx) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceParam> rows,
                   rdbms_->QueryDeviceSomeParams(ctx, {GatewayPseudoUid()},
                                                 {kGatewayUwbParam}));
  for (const ddl::DeviceParam& row : rows) {
    Json doc = DecodeStored(row.param);
    // An empty document is stored as null: it reads back as {}.
    if (doc.is_null()) return Json::object();
    if (doc.is_object()) return doc;
  }
  return std::optional<Json>();
}

// Maps parameter name to default document. The names also limit the reads: a request without
// kTagParam never touches the setting, so a failing setting cannot break it.
Result<std::map<std::string, Json>> sDevice::DefaultParams(
    const Context& ctx, const DeviceModel& model,
    const std::vector<std::string>& names) {
  std::map<std::string, Json> out;
  switch (model.Type) {
    case DeviceType::kAnchor:
      if (Wanted(names, kAnchorParam)) {
        out[kAnchorParam] = Json{{"txPower", 0},
                                 {"antennaDelay", 0},
                                 {"enable", true},
                                 {"pos", Json::array({0, 0, 0})},
                                 {"csr", ""}};
      }
      break;
    case DeviceType::kTag:
      if (Wanted(names, kTagParam)) {
        ASSIGN_OR_RETURN(std::optional<Json> tag, TagDefaultParam(ctx));
        if (tag) out[kTagParam] = std::move(*tag);
      }
      if (Wanted(names, kTagUwbParam)) {
        ASSIGN_OR_RETURN(std::optional<Json> uwb, StoredGatewayUwbParam(ctx));
        // The gateway's document replaces the built-in one whole. If it is {"chan":9}, a tag's
        // default has only chan, and CombineParams drops every other key the tag has stored.
        out[kTagUwbParam] = uwb ? std::move(*uwb) : DefaultUwbParam();
      }
      break;
    case DeviceType::kSoftGateway:
      if (Wanted(names, kGatewayParam)) {
        out[kGatewayParam] = Json{{"msMasterCcpPeriod", 0},
                                  {"usMasterCcpDuration", 0},
                                  {"usSlaveCcpDuration", 0},
                                  {"enableDownTdoa", false},
                                  {"msBlinkDelay", 0},
                                  {"msCcpDelay", 0},
                                  {"anchorHeartbeatTimeout", 10},
                                  {"enableAllLink", true}};
      }
      if (Wanted(names, kGatewayUwbParam)) {
        out[kGatewayUwbParam] = DefaultUwbParam();
      }
      break;
    default:
      break;
  }
  return out;
}

// Completes rows in place, keeping their order, then appends one row for each uid and default name
// without one. The one model applies to every uid.
Result<std::vector<model::DeviceParam>> sDevice::WithDefaults(
    const Context& ctx, const DeviceModel& model,
    const std::vector<std::string>& uids, const std::vector<std::string>& names,
    std::vector<model::DeviceParam> rows) {
  ASSIGN_OR_RETURN(auto defaults, DefaultParams(ctx, model, names));
  if (defaults.empty()) return rows;
  // Every uid asked for, then every other uid holding a row.
  std::vector<std::string> all;
  std::set<std::string> seen;
  for (const std::string& uid : uids) {
    // insert().second is true only the first time, so a uid asked for twice gets one appended row,
    // not two.
    if (seen.insert(uid).second) all.push_back(uid);
  }
  // Finds uids known only from the rows, as when the caller gives a model but no uids.
  for (const model::DeviceParam& row : rows) {
    if (seen.insert(row.Uid).second) all.push_back(row.Uid);
  }
  // Holds positions in rows, several per key, so that each of two rows with the same uid and name
  // is completed.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> index;
  for (size_t i = 0; i < rows.size(); ++i) {
    index[{rows[i].Uid, rows[i].Name}].push_back(i);
  }
  std::vector<model::DeviceParam> appended;
  for (const std::string& uid : all) {
    for (const auto& [name, def] : defaults) {
      auto it = index.find({uid, name});
      if (it == index.end()) {
        appended.push_back({uid, name, def});
        continue;
      }
      for (size_t i : it->second) {
        // rows does not grow until the loops are done, so this reference stays valid.
        Json& doc = rows[i].Param;
        doc = model::IsEmptyDocument(doc) ? def : CombineParams(doc, def);
      }
    }
  }
  rows.insert(rows.end(), std::make_move_iterator(appended.begin()),
              std::make_move_iterator(appended.end()));
  return rows;
}

Result<model::LoadDeviceSomeParamsOutput> sDevice::LoadSomeParams(
    const Context& ctx, const model::LoadDeviceSomeParamsInput& in) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceParam> rows,
                   rdbms_->QueryDeviceSomeParams(ctx, {in.Uid}, in.Names));
  // The kind comes from the device's model; a failure here fails the load even though the rows
  // were read.
  ASSIGN_OR_RETURN(model::LoadDeviceModelOutput m,
                   LoadDeviceModel(ctx, {in.Uid}));
  ASSIGN_OR_RETURN(
      std::vector<model::DeviceParam> out,
      WithDefaults(ctx, m.DeviceModel, {in.Uid}, in.Names, ToParams(rows)));
  return model::LoadDeviceSomeParamsOutput{std::move(out)};
}

// One model completes all records: the caller's, or else that of the first uid, even if the other
// uids are of another kind.
Result<model::QueryDeviceSomeParamsOutput> sDevice::QuerySomeParams(
    const Context& ctx, const model::QueryDeviceSomeParamsInput& in) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceParam> rows,
                   rdbms_->QueryDeviceSomeParams(ctx, in.Uids, in.Names));
  std::vector<model::DeviceParam> params = ToParams(rows);
  // Returns before any model lookup, so only stored rows come back.
  if (in.NotSetDefault) return model::QueryDeviceSomeParamsOutput{params};
  DeviceModel m = in.DeviceType;
  if (m.Type == DeviceType::kNone) {
    // With no uid there is no kind to look up, and front() on an empty vector is undefined.
    if (in.Uids.empty()) return model::QueryDeviceSomeParamsOutput{params};
    ASSIGN_OR_RETURN(model::LoadDeviceModelOutput first,
                     LoadDeviceModel(ctx, {in.Uids.front()}));
    m = first.DeviceModel;
  }
  ASSIGN_OR_RETURN(std::vector<model::DeviceParam> out,
                   WithDefaults(ctx, m, in.Uids, in.Names, std::move(params)));
  return model::QueryDeviceSomeParamsOutput{std::move(out)};
}

// A name without a stored row yields no record, unlike in the parameter reads, which may append a
// default.
Result<model::LoadDeviceSomeShadowsOutput> sDevice::LoadSomeShadows(
    const Context& ctx, const model::LoadDeviceSomeShadowsInput& in) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceShadow> rows,
                   rdbms_->QueryDeviceSomeShadows(ctx, {in.Uid}, in.Names));
  return model::LoadDeviceSomeShadowsOutput{ToShadows(rows)};
}

Result<model::QueryDeviceSomeShadowsOutput> sDevice::QuerySomeShadows(
    const Context& ctx, const model::QueryDeviceSomeShadowsInput& in) {
  ASSIGN_OR_RETURN(std::vector<ddl::DeviceShadow> rows,
                   rdbms_->QueryDeviceSomeShadows(ctx, in.Uids, in.Names));
  return model::QueryDeviceSomeShadowsOutput{ToShadows(rows)};
}

}  // namespace vek::iot::device
