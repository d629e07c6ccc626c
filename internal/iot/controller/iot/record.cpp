// The serial-node routes.
#include "api/iot/v1/recording.h"
#include "internal/iot/controller/iot/controller.h"
#include "internal/iot/controller/iot/uids.h"
#include "internal/service/services.h"

namespace vek::iot::controller {
namespace {

constexpr char kSerialPort[] = "SerialPort";

// Checks a node request: the one type known and a config with members.
Status CheckNode(const v1::Node& n) {
  if (n.type != kSerialPort || !n.config.is_object() || n.config.empty()) {
    return InvalidParameter();
  }
  return OkStatus();
}

}  // namespace

Status OpenNode(const Context& ctx, const v1::OpenNodeReq& req) {
  RETURN_IF_ERROR(CheckNode(req));
  return service::Nodes().Open(ctx, req.type, req.config.dump());
}

Status CloseNode(const Context& ctx, const v1::CloseNodeReq& req) {
  RETURN_IF_ERROR(CheckNode(req));
  return service::Nodes().Close(ctx, req.type, req.config.dump());
}

Result<nlohmann::json> QuerySerialPorts(const Context& ctx,
                                        const v1::QuerySerialPortsReq&) {
  ASSIGN_OR_RETURN(std::vector<std::string> ports,
                   service::Nodes().QuerySerialPort(ctx));
  return nlohmann::json{{"ports", ports}};
}

}  // namespace vek::iot::controller
