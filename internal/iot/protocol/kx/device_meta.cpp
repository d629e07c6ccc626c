/*
 * Builds the web interface's device description as one JSON array, with an entry each for gateway,
 * anchor and tag. Small helpers shape the repeated action and shadow objects, and the batch forms
 * come from the batch_metas functions. Nothing is cached or shared between calls.
 */
#include "internal/iot/protocol/kx/device_meta.h"

#include "common/enum/device_type.h"
#include "internal/iot/protocol/kx/batch_metas/batch_metas.h"

namespace vek::iot::kx {
namespace {

// Filled by position in DeviceMeta, so reordering these fields silently changes the profiles.
struct UwbProfile {
  const char* label;
  int chan, phr_mode, sfd_type, sts_mode;
};

// A radio profile the user can write to the software gateway; the two
// profiles differ in channel, PHR mode, SFD type and STS mode.
Json UwbProfileAction(const UwbProfile& p) {
  // Both profiles share this action name and are told apart by label and data only.
  return {{"name", "ProxyWriteParam-GatewayUwbParam"},
          {"label", p.label},
          {"type", "Param"},
          {"data",
           {{"chan", p.chan},
            {"dataRate", 1},
            {"enableStsSdc", false},
            {"pdoaMode", 0},
            {"phrMode", p.phr_mode},
            {"phrRate", 0},
            {"rxCode", 9},
            {"rxPac", 0},
            {"sfdTimeout", 129},
            {"sfdType", p.sfd_type},
            {"stsLen", 1},
            {"stsMode", p.sts_mode},
            {"txCode", 9},
            {"txPlen", 5}}}};
}

Json Shadow(const char* name) { return {{"name", name}}; }

Json Action(const char* name, const char* label, Json data = nullptr) {
  Json a = {{"name", name}, {"label", label}};
  // Without data the key is left out, not written as null; "Restart" is such an action.
  if (!data.is_null()) a["data"] = std::move(data);
  return a;
}

}  // namespace

Json DeviceMeta() {
  // M6Z is channel 9 with PHR mode 0, SFD type 3 and STS mode 1; M4Z is channel 5 with 1, 1 and 0.
  Json gateway = {{"deviceType", static_cast<int>(DeviceType::kSoftGateway)},
                  {"actions",
                   {UwbProfileAction({"M6Z", 9, 0, 3, 1}),
                    UwbProfileAction({"M4Z", 5, 1, 1, 0})}}};
  Json anchor = {{"deviceType", static_cast<int>(DeviceType::kAnchor)},
                 {"shadows", {Shadow("GatewayAddress"), Shadow("NetParam")}},
                 {"actions",
                  {Action("Find", "Find", {{"duration", 5}}),
                   Action("Restart", "Restart")}},
                 {"batches", Json(AnchorBatches())}};
  Json tag = {{"deviceType", static_cast<int>(DeviceType::kTag)},
              {"shadows", {Shadow("TagDeviceParam")}},
              {"actions",
               {Action("Call", "Call", {{"duration", 5}}),
                Action("CancelCall", "CancelCall"),
                Action("Ack", "AckCalled", {{"reqId", "CallAck"}}),
                Action("ReadDeviceInfo", "RefreshHardwareInfo")}},
              {"batches", Json(TagBatches())}};
  // The entries are moved because the batch forms can make them large and the locals are not used
  // again.
  return Json::array({std::move(gateway), std::move(anchor), std::move(tag)});
}

}  // namespace vek::iot::kx
