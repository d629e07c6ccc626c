#include "internal/iot/module.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/core/log.h"
#include "internal/iot/protocol/kx/start.h"
#include "internal/iot/protocol/start.h"
#include "internal/service/services.h"

namespace vek::iot {

namespace {

bool ShownToWebClients(std::string_view ack) {
  static const auto* names =
      new std::unordered_set<std::string_view>{"FindAck",
                                               "RestartAck",
                                               "ResetParamAck",
                                               "AnchorTrySyncAck",
                                               "ReadRestartInfoAck",
                                               "ReadAssertInfoAck",
                                               "ClearRestartInfoAck",
                                               "ClearAssertInfoAck",
                                               "TempEnableTagUwbInterfaceAck",
                                               "ReadHardwareInfoAck",
                                               "ReadDeviceInfoAck",
                                               "CallAck",
                                               "CancelCallAck",
                                               "WarnAck",
                                               "CancelWarnAck"};
  return names->contains(ack);
}

}  // namespace

void RegisterFanOut(const Context& ctx, handler::Callbacks& callbacks,
                    std::shared_ptr<ws::Hub> hub) {
  callbacks.RegisterCallback(ctx, "event", [](const Context& c, const Json& e) {
    if (!e.is_object() || e.empty()) return;
    auto name = e.find("name");
    if (name == e.end() || *name != "Pos") return;
    if (auto st = service::Location().ProcessPosEvent(c, e); !st) {
      VLOG_ERROR("process pos event err {}", st.error().ToString());
    }
  });
  callbacks.RegisterAckCallback(
      ctx, "ack",
      [hub = std::move(hub)](const Context&, const std::string& uid,
                             const std::string& ack) {
        if (!ShownToWebClients(ack)) return;
        VLOG_INFO("start send ack {} {}", uid, ack);
        hub->SendJsonMessageForAll(
            {{"uid", uid}, {"name", "Ack"}, {"data", {{"reqId", ack}}}});
      });
}

Status InitModule(const Context& ctx, std::shared_ptr<ws::Hub> hub) {
  // Until the device service's start-up is built it answers 58, and the
  // module starts without it.
  if (auto st = service::Device().Init(ctx, {});
      !st && st.error().code != Code::kNotImplemented) {
    return Error(st.error().code,
                 fmt::format("iot migrate old data err {}", st.error().message),
                 st.error().cause);
  }
  protocol::Init(ctx);
  RegisterFanOut(ctx, handler::Default(), std::move(hub));
  return OkStatus();
}

void StopModule() { kx::Close(); }

}  // namespace vek::iot
