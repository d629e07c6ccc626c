/*
 * Binds the requests that start a recording, start a key rollout, and open or close a node.
 * Opening and closing both go through Node::Bind, so they accept the same parameters and differ
 * only in type and route.
 */
#include "api/iot/v1/recording.h"

#include "common/web/bind.h"

namespace vek::api::iot::v1 {

Result<StartDeviceRecordReq> StartDeviceRecordReq::Bind(
    const nlohmann::json& params) {
  StartDeviceRecordReq r;
  web::Binder b(params);
  b.Int("duration", r.duration).Default(60);
  b.Strings("deviceUids", r.device_uids);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<StartDeviceEncryptReq> StartDeviceEncryptReq::Bind(
    const nlohmann::json& params) {
  StartDeviceEncryptReq r;
  web::Binder b(params);
  b.String("oldKey", r.old_key);
  b.String("newKey", r.new_key);
  b.Strings("deviceUids", r.device_uids);
  b.Bool("emptyAsAllOnline", r.empty_as_all_online);
  RETURN_IF_ERROR(b.status());
  return r;
}

Result<Node> Node::Bind(const nlohmann::json& params) {
  Node r;
  web::Binder b(params);
  b.String("type", r.type);
  RETURN_IF_ERROR(b.status());
  r.config = ObjectParam(params, "config");
  return r;
}

Result<OpenNodeReq> OpenNodeReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(Node n, Node::Bind(params));
  OpenNodeReq r;
  // Node::Bind returns a plain Node, so only the base part of r is assigned here; OpenNodeReq adds
  // no data members that would be missed.
  static_cast<Node&>(r) = std::move(n);
  return r;
}

Result<CloseNodeReq> CloseNodeReq::Bind(const nlohmann::json& params) {
  ASSIGN_OR_RETURN(Node n, Node::Bind(params));
  CloseNodeReq r;
  static_cast<Node&>(r) = std::move(n);
  return r;
}

}  // namespace vek::api::iot::v1
