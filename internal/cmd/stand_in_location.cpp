/*
 * Turns a position event into one JSON frame and broadcasts it through the hub. The frame is built
 * from whatever the event holds, then completed with the name and user data that the device
 * service returns. Partial events are not rejected: missing values go out as null.
 */
#include "internal/cmd/stand_in_location.h"

#include <string>

#include "internal/service/services.h"

namespace vek::cmd {

namespace {

// Yields null for a non-object or a missing key, so callers need no checks of their own.
Json Member(const Json& doc, const char* key) {
  if (!doc.is_object()) return Json();
  auto it = doc.find(key);
  return it == doc.end() ? Json() : *it;
}

}  // namespace

Result<location::ProcessDeviceOfflineOutput>
StandInLocation::ProcessDeviceOffline(
    const Context&, const location::ProcessDeviceOfflineInput&) {
  return location::ProcessDeviceOfflineOutput{};
}

Status StandInLocation::ProcessPosEvent(const Context& ctx, const Json& event) {
  const std::string uid = Var(Member(event, "uid")).String();
  auto it = event.is_object() ? event.find("data") : event.end();
  static const Json kNone;
  const Json& data = it == event.end() ? kNone : *it;
  Json time = Member(data, "time");
  // Covers both a missing time and an explicit null.
  if (time.is_null()) time = clock_.NowMs();
  Json frame = {{"uid", uid},
                {"name", "Pos"},
                {"deviceName", ""},
                {"data",
                 {{"mapId", Member(data, "mapId")},
                  {"pos", Member(data, "pos")},
                  {"time", std::move(time)},
                  {"vel", Member(data, "vel")},
                  {"posVar", Member(data, "posVar")}}}};
  // A failed lookup is no error: the frame still goes out, with an empty deviceName and no
  // userData.
  auto named = service::Device().LoadDeviceNameAndUserData(ctx, {uid});
  if (named) {
    frame["deviceName"] = named->Name;
    if (named->UserData.is_object() && !named->UserData.empty()) {
      frame["userData"] = named->UserData;
    }
  }
  hub_->SendJsonMessageForAll(frame);
  return OkStatus();
}

}  // namespace vek::cmd
