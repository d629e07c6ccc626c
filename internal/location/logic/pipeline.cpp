/*
 * Turns one position event of the engine into up to three outputs: a JSON message pushed to the
 * open API, an event published on the topic, and a text frame for the hub. An event first gets the
 * device's name and user data, the output settings and a possible proximity placement; a usable
 * position is then tied to a console map, matched and tested against fences. The open-API message
 * has to be written before the frame, because the frame copies some values from its text by byte
 * range. Values that cannot be written as JSON end the event with an error.
 */
#include "internal/location/logic/pipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/core/log.h"
#include "common/text/value_text.h"
#include "common/utils/json/json.h"
#include "internal/location/logic/pos_json.h"
#include "internal/service/services.h"
#include "utility/device/pos_anchors.h"
#include "utility/device/uid.h"

namespace vek::location {

namespace {

// Compared with a strict "greater than", so exactly 50 ms does not warn.
constexpr auto kSlow = std::chrono::milliseconds(50);

// One null value with a lasting address, so that pointers to JSON can default to it and never need
// a null check.
const Json& None() {
  static const Json kNone;
  return kNone;
}

using utils::Member;

// Tells a missing key from one that holds null, which reading the member's value alone does not.
bool Has(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

// Plain integers take the short way; null is 0, and other types go through the general conversion.
int64_t Int64Of(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return v.get<int64_t>();
  }
  if (v.is_null()) return 0;
  return Var(v).Int64();
}

// An unsigned number keeps its low 32 bits, so 4294967297 reads as 1. Negative numbers and text go
// through the general conversion.
uint32_t Uint32Of(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_null()) return 0;
  return Var(v).Uint32();
}

bool BoolOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  return Var(v).Bool();
}

// Anything but an array gives an empty list. Elements that are not numbers are converted, not
// skipped, so positions and the size stay those of the input.
std::vector<double> NumbersOf(const Json& v) {
  std::vector<double> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const Json& e : v) {
    out.push_back(e.is_number() ? e.get<double>() : Var(e).Float64());
  }
  return out;
}

// [a, b, c] in one allocation (an initialiser list would copy each element).
Json Triple(double a, double b, double c) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(3);
  list.emplace_back(a);
  list.emplace_back(b);
  list.emplace_back(c);
  return out;
}

std::string Text(const Json& v) {
  std::string out;
  text::AppendValueText(out, v);
  return out;
}

// These defaults hold when the setting is missing, cannot be read or is not an object; ReadFlags
// does not report an error.
struct OutputFlags {
  bool anchor_signal = false;
  bool raw = false;
  bool uid_upper = false;
  std::string identifier;
};

OutputFlags ReadFlags(const Context& ctx) {
  OutputFlags f;
  // The query and the answer's list are the thread's own and reused: every
  // position reads the setting.
  thread_local const system::QueryConfigInput in = [] {
    system::QueryConfigInput q;
    q.keys.emplace_back(kLocationOutputSetting);
    return q;
  }();
  thread_local system::QueryConfigOutput out;
  // The list still holds the previous call's records. Without the clear, an old setting could be
  // taken for the current one.
  out.records.clear();
  if (!service::Config().QueryCacheConfig(ctx, in, out) ||
      out.records.empty()) {
    return f;
  }
  const Json& v = out.records.front().value;
  if (!v.is_object()) return f;
  f.anchor_signal = BoolOf(Member(v, "enableAnchorSignal"));
  f.raw = BoolOf(Member(v, "enableRaw"));
  f.uid_upper = BoolOf(Member(v, "enablePosApiUidUpper"));
  const Json& id = Member(v, "identifier");
  if (id.is_string()) f.identifier = id.get<std::string>();
  return f;
}

// The console map of an engine map number.
struct Floor {
  uint32_t map_id = 0;
  // This pointer and `lng_lat` lead into `record` once a map was found, so they may be used only
  // while the Floor, or another owner of the record, is alive.
  const Json* user_data = &None();
  const space_map::Affine* lng_lat = nullptr;  // null: no rows
  double z = 0;                                // height above the floor
  double abs_z = 0;                            // absolute height
  std::shared_ptr<const space_map::SpaceMapWithParam> record;  // keeps them
};

// If no console map is found, the engine's number serves as the map id and both heights are the
// plain z, so the position is still delivered.
Floor processFloorData(const Context& ctx, uint32_t map_number,
                       const std::vector<double>& pos) {
  Floor f;
  f.map_id = map_number;
  f.z = pos.size() > 2 ? pos[2] : 0;
  f.abs_z = f.z;
  if (map_number == 0) return f;
  auto found =
      service::SpaceMap().LoadCacheMapByAreaId(ctx, {.area_id = map_number});
  if (!found || !found->record || found->record->id == 0) return f;
  // The record is taken over before the pointers into it are set. They point to the shared object
  // itself, so returning the Floor by value does not break them.
  f.record = std::move(found->record);
  f.map_id = f.record->id;
  f.user_data = &f.record->param.user_data;
  const auto& rows = f.record->local_to_lng_lat;
  if (!rows.empty()) f.lng_lat = &rows;
  // Read as the overlap check of the maps reads it: a text that holds a
  // number counts.
  const Json& height = Member(f.record->param.properties, "height");
  // A map height of 12.5 and a z of 1.2 give 13.7. `z` keeps the height above the floor.
  f.abs_z = Var(height).Float64() + f.z;
  return f;
}

// What only the full form of the open-API message carries.
struct FullForm {
  // 0 leaves "rawMapId" out of the message.
  uint32_t map_id = 0;
  const Json* map_user_data = nullptr;
  // Must be set whenever a FullForm is passed; WriteApiMessage follows it without a check.
  const std::vector<std::vector<double>>* matched = nullptr;
  const Json* lng_lats = nullptr;  // null: the map has no rows
  const Json* fences = nullptr;    // null: none
};

void PutIfNotEmpty(PosJsonWriter& w, const char* key, const Json& v) {
  if (IsEmptyValue(v)) return;
  w.Key(key);
  w.Value(v);
}

// Where the open-API message holds values that the frame's "data" carries
// unchanged (the same tree, or a copy of it): the frame copies their text
// instead of writing them again. Byte ranges of the message; empty: absent.
struct SharedValues {
  struct Span {
    size_t begin = 0, end = 0;
  };
  Span fences, lng_lats, pos_var, vel;

  // Only keys whose text is the same in both outputs belong here. "pos", "mapId" and "optPoses"
  // are missing on purpose: the message carries the event's position, the engine's map number and
  // the matcher's own points, while the frame carries the floor's height and the console's map id.
  const Span* Find(std::string_view key) const {
    if (key == "fences") return &fences;
    if (key == "optLngLats") return &lng_lats;
    if (key == "posVar") return &pos_var;
    if (key == "vel") return &vel;
    return nullptr;
  }
};

// Writes `v` under `key` and records where its text lies.
void PutShared(PosJsonWriter& w, const char* key, const Json& v,
               SharedValues::Span& span) {
  w.Key(key);
  // Taken after the key is written, so the range covers the value alone.
  span.begin = w.Size();
  w.Value(v);
  span.end = w.Size();
}

// The open-API position message; false when it cannot be encoded.
bool WriteApiMessage(std::string& out, std::string_view uid, int64_t time,
                     const iot::model::DeviceNameAndUserData& named,
                     const Json& d, double abs_z, const OutputFlags& flags,
                     bool ddoas, const FullForm* full, SharedValues* shared) {
  // Gives callers that pass no `shared` a place for the ranges, so the code below needs no checks.
  SharedValues unused;
  SharedValues& at = shared ? *shared : unused;
  out.reserve(512);
  // Keys are written in alphabetical order on both levels, since nothing here sorts them
  // afterwards; a new key has to be put in at its place.
  PosJsonWriter w(out);
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  if (flags.anchor_signal) {
    PutIfNotEmpty(w, "anchors",
                  utility::PosAnchors(Member(d, "anchors")).List());
  }
  w.Key("cnt");
  w.Value(Member(d, "cnt"));
  if (ddoas) PutIfNotEmpty(w, "ddoas", Member(d, "ddoas"));
  if (full && full->fences) PutShared(w, "fences", *full->fences, at.fences);
  const Json& map_number = Member(d, "mapId");
  // This is the engine's map number, left out when it is not positive. The console's map id goes
  // out as "rawMapId".
  if (Int64Of(map_number) > 0) {
    w.Key("mapId");
    w.Int(Int64Of(map_number));
  }
  if (full && full->map_user_data) {
    PutIfNotEmpty(w, "mapUserData", *full->map_user_data);
  }
  PutIfNotEmpty(w, "noiseRadius", Member(d, "noiseRadius"));
  if (full && full->lng_lats) {
    PutShared(w, "optLngLats", *full->lng_lats, at.lng_lats);
  }
  if (full) {
    w.Key("optPoses");
    w.BeginList();
    for (const auto& p : *full->matched) w.Doubles(p);
    w.EndList();
  }
  const Json& pos = Member(d, "pos");
  // Also decides about "z" further down: a message without a position has no height either.
  const bool has_pos = pos.is_array() && !pos.empty();
  if (has_pos) {
    w.Key("pos");
    w.Value(pos);
  }
  if (const Json& v = Member(d, "posVar"); !IsEmptyValue(v)) {
    PutShared(w, "posVar", v, at.pos_var);
  }
  PutIfNotEmpty(w, "properties", Member(d, "properties"));
  if (full && full->map_id != 0) {
    w.Key("rawMapId");
    w.Uint(full->map_id);
  }
  PutIfNotEmpty(w, "rxAnchorSn", Member(d, "rxAnchorSn"));
  PutIfNotEmpty(w, "rxRssi", Member(d, "rxRssi"));
  w.Key("time");
  w.Int(time);
  const Json& vel = Member(d, "vel");
  if (vel.is_array() && !vel.empty()) PutShared(w, "vel", vel, at.vel);
  PutIfNotEmpty(w, "velVar", Member(d, "velVar"));
  if (has_pos) {
    w.Key("z");
    // The short form is written without a map lookup, so no absolute height is known and 0 is
    // sent.
    if (full) {
      w.Double(abs_z);
    } else {
      w.Int(0);
    }
  }
  w.EndObject();
  w.Key("deviceName");
  w.String(named.Name);
  if (!flags.identifier.empty()) {
    w.Key("identifier");
    w.String(flags.identifier);
  }
  w.Key("name");
  w.String("Pos");
  w.Key("uid");
  // Needed only when stored uids are not upper case already: "ab12" goes out as "AB12". The topic
  // event and the frame keep the uid unchanged.
  if (flags.uid_upper && !utility::UidUpperCase()) {
    std::string upper(uid);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    w.String(upper);
  } else {
    w.String(uid);
  }
  if (named.UserData.is_object() && !named.UserData.empty()) {
    w.Key("userData");
    w.Value(named.UserData);
  }
  w.EndObject();
  return w.Ok();
}

// Names the output and the device in the detail, as the main text is the same for both encoders.
Status EncodeFailure(std::string_view what, std::string_view uid) {
  return Error(Code::kInvalidParameter,
               "json: unsupported value: NaN or infinity",
               fmt::format("{} of {}", what, uid));
}

}  // namespace

// The result `r` of the proximity step selects the path. With 0 the event is published and, given
// a usable position, sent to the open API in full form. With any other value nothing is published,
// and the open API gets the short form only if raw output is on. A positive value ends the event
// early unless the device is being debugged or raw output is on.
Status PosPipeline::ProcessPosEvent(const Context& ctx, const Json& event) {
  const Clock::Monotonic started = clock_.MonotonicNow();
  const int64_t start_ms = clock_.NowMs();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        clock_.MonotonicNow() - started);
  };

  const Json& uid_json = Member(event, "uid");
  // Holds the text only when the uid is not a string; otherwise `uid` refers to the event's own
  // string and nothing is copied.
  std::string uid_storage;
  if (!uid_json.is_string()) uid_storage = Var(uid_json).String();
  const std::string& uid = uid_json.is_string()
                               ? uid_json.get_ref<const std::string&>()
                               : uid_storage;
  // The destructor runs on every return path, so early exits and failures are timed too. It is
  // declared after `uid` and `elapsed`, which it refers to, and is therefore destroyed before
  // them.
  struct SlowWarning {
    const std::string& uid;
    decltype(elapsed)& since;
    ~SlowWarning() {
      if (auto ms = since(); ms > kSlow) {
        VLOG_WARN("process pos {} too long {}ms", uid, ms.count());
      }
    }
  } slow_warning{uid, elapsed};

  const Json& event_data = Member(event, "data");
  const int64_t err_code = Int64Of(Member(event_data, "errCode"));
  // Two separate switches: `debugged` is set per device and adds "diag" to the frame, while
  // `debug` comes with the event and adds log lines.
  const DebugManager::Debugged debugged = debug_.Debugging(uid);
  const bool debug = BoolOf(Member(event_data, "debug"));
  if (debug) {
    VLOG_INFO("location process tag {} pos {} {}", uid,
              Text(Member(event_data, "cnt")), err_code);
  }

  iot::model::DeviceNameAndUserData named;
  // A failed lookup leaves name and user data empty; the position is still delivered.
  if (auto r = service::Device().LoadDeviceNameAndUserData(ctx, {uid})) {
    named = std::move(*r);
  }
  if (auto ms = elapsed(); ms > kSlow) {
    VLOG_WARN("process pos load data {} too long {}ms", uid, ms.count());
  }

  const OutputFlags flags = ReadFlags(ctx);

  std::optional<ZeroDimPlacement> placed;
  const int64_t r =
      zero_dim_.processZeroDim(ctx, uid, event_data, err_code, placed);
  // Proximity overwrites "mapId" and "pos" of the event data; the event
  // itself is only read, so a placed event continues on a copy.
  std::optional<Json> patched;
  if (placed) {
    // Data that is not an object is replaced by an empty one, because members cannot be set on it.
    patched = event_data.is_object() ? event_data : Json::object();
    (*patched)["mapId"] = placed->map_id;
    (*patched)["pos"] = placed->pos;
  }
  const Json& d = patched ? *patched : event_data;

  if (!debugged.debugged && !flags.raw && r > 0) return OkStatus();

  // The start time is used only if the key is missing. A "time" of null is present and reads as 0.
  const int64_t t = Has(d, "time") ? Int64Of(Member(d, "time")) : start_ms;
  // The open-API message, and the frame (handed to the hub), which copies
  // the values the two share from the message's text. The message is made
  // also while the open API has no target, so that its checks (a value
  // that is not finite ends the event) and its debug line do not depend on
  // one; it is pushed only to a target.
  const bool to_api = service::OpenApi().HasTarget(ctx);
  // Declared out here because the frame copies from the message's text at the end, long after the
  // block that writes it.
  std::string api;
  SharedValues shared;
  std::string text;
  text.reserve(512);

  std::shared_ptr<location_pos::PosEvent> pos_event;
  if (r == 0) {
    // Shared with the topic's receivers. After publishing, the data is only read, to write the
    // frame.
    pos_event = std::make_shared<location_pos::PosEvent>();
    pos_event->uid = uid;
    Json& p = pos_event->data;
    p = Json::object();
    const uint32_t map_number = Uint32Of(Member(d, "mapId"));
    const std::vector<double> pos = NumbersOf(Member(d, "pos"));
    if (auto ms = elapsed(); ms > kSlow) {
      VLOG_WARN("process pos load config {} too long {}ms", uid, ms.count());
    }
    // Without a map or with fewer than three numbers, the map number and position are passed on as
    // they came, and no open-API message is made.
    if (map_number != 0 && pos.size() >= 3) {
      // Such an event is dropped without any output and counts as handled. The height is not
      // tested here; the JSON writers check it.
      if (!std::isfinite(pos[0]) || !std::isfinite(pos[1])) {
        VLOG_WARN("rev {} pos {} is inf or nan", uid, text::ValueText(pos));
        return OkStatus();
      }
      const Floor floor = processFloorData(ctx, map_number, pos);
      const auto matched = match_(ctx, uid, floor.map_id, pos, d);
      p["mapId"] = floor.map_id;
      // x and y are the engine's own values; the matched points go separately into "optPoses".
      p["pos"] = Triple(pos[0], pos[1], floor.z);
      p["z"] = floor.abs_z;
      if (!matched.empty()) {
        Json& opt = p["optPoses"] = Json::array();
        opt.get_ref<Json::array_t&>().reserve(matched.size());
        for (const auto& m : matched) {
          // Points with fewer than two numbers are filled with 0, and each point gets the floor's
          // height.
          opt.get_ref<Json::array_t&>().push_back(Triple(
              m.size() > 0 ? m[0] : 0, m.size() > 1 ? m[1] : 0, floor.z));
        }
        if (floor.lng_lat) {
          Json& lls = p["optLngLats"] = Json::array();
          auto& rows = lls.get_ref<Json::array_t&>();
          rows.reserve(matched.size());
          for (const auto& m : matched) {
            Json ll = Json::array();
            auto& cells = ll.get_ref<Json::array_t&>();
            cells.reserve(floor.lng_lat->size() + 1);
            const double x = m.size() > 0 ? m[0] : 0;
            const double y = m.size() > 1 ? m[1] : 0;
            // Each row gives one number: a row {2, 0, 1} and the point (3, 4) give 2*3 + 0*4 + 1 =
            // 7. The height follows as the last cell, so two rows make a list of three.
            for (const auto& row : *floor.lng_lat) {
              const double a = row.size() > 0 ? row[0] : 0;
              const double b = row.size() > 1 ? row[1] : 0;
              const double c = row.size() > 2 ? row[2] : 0;
              cells.emplace_back(a * x + b * y + c);
            }
            cells.emplace_back(floor.z);
            rows.push_back(std::move(ll));
          }
        }
        // Only the last matched point is tested against the fences. A failed query counts as no
        // fence and does not stop the event.
        auto fences = service::Fence().QueryInFences(
            ctx, {.uid = uid, .map_id = floor.map_id, .pos = matched.back()});
        if (fences && !fences->Fences().empty()) p["fences"] = fences->Fences();

        {
          FullForm full;
          full.map_id = floor.map_id;
          full.map_user_data = floor.user_data;
          full.matched = &matched;
          // Points into `p` instead of copying, so the lists must be complete before the message
          // is written.
          if (auto it = p.find("optLngLats"); it != p.end()) {
            full.lng_lats = &*it;
          }
          if (auto it = p.find("fences"); it != p.end()) full.fences = &*it;
          if (!WriteApiMessage(api, uid, t, named, d, floor.abs_z, flags,
                               flags.raw, &full, &shared)) {
            // Leaves before publishing, so a message that cannot be encoded also keeps the event
            // from the topic and the hub.
            return EncodeFailure("open-api message", uid);
          }
          if (debug) {
            VLOG_INFO("api process tag {} pos {}", uid, Text(Member(d, "cnt")));
          }
          // The result is ignored on purpose: a failed push must not hold back the topic event or
          // the frame.
          if (to_api) (void)service::OpenApi().PushJson(ctx, {uid, api, debug});
        }
      } else {
        VLOG_WARN("{} optPos is empty {}", uid, text::ValueText(pos));
      }
    } else {
      p["mapId"] = map_number;
      p["pos"] = Member(d, "pos");
    }
    p["time"] = t;
    // Set even when null. The message leaves empty values out, so their ranges stay empty and the
    // frame writes these values itself.
    p["vel"] = Member(d, "vel");
    p["posVar"] = Member(d, "posVar");
    // Comes before the frame is encoded; if that fails, the event has already been published.
    topic_.Publish(location_pos::Msg(pos_event));
  } else if (flags.raw) {
    // The short form has no floor, matches or fences, and always includes "ddoas" if there are
    // any. No ranges are asked for, as the frame will have no "data".
    if (!WriteApiMessage(api, uid, t, named, d, 0, flags, true, nullptr,
                         nullptr)) {
      return EncodeFailure("open-api message", uid);
    }
    if (debug) {
      VLOG_INFO("api process tag {} pos {}", uid, Text(Member(d, "cnt")));
    }
    if (to_api) (void)service::OpenApi().PushJson(ctx, {uid, api, debug});
  }

  PosJsonWriter w(text);
  w.BeginObject();
  if (pos_event) {
    w.Key("data");
    w.BeginObject();
    for (const auto& [key, v] :
         pos_event->data.get_ref<const Json::object_t&>()) {
      w.Key(key);
      const SharedValues::Span* span = shared.Find(key);
      // An empty range means the message does not hold this value, or that no message was written.
      if (span && span->end > span->begin) {
        w.Raw(
            std::string_view(api).substr(span->begin, span->end - span->begin));
      } else {
        w.Value(v);
      }
    }
    w.EndObject();
  }
  w.Key("deviceName");
  w.String(named.Name);
  if (debugged.debugged) {
    w.Key("diag");
    w.BeginObject();
    w.Key("anchors");
    w.Value(utility::PosAnchors(Member(d, "anchors")).List());
    w.Key("ddoas");
    w.Value(Member(d, "ddoas"));
    w.Key("errCode");
    w.Value(Member(d, "errCode"));
    w.EndObject();
  }
  w.Key("name");
  w.String("Pos");
  w.Key("uid");
  w.String(uid);
  if (named.UserData.is_object() && !named.UserData.empty()) {
    w.Key("userData");
    w.Value(named.UserData);
  }
  w.EndObject();
  // Checked before the hand-over, so the hub never receives a frame that was cut short by an
  // unsupported value.
  if (!w.Ok()) return EncodeFailure("websocket frame", uid);
  frames_(std::move(text));
  return OkStatus();
}

}  // namespace vek::location
