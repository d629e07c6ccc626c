/*
 * Wraps a handler's result or error into one JSON object once the rest of the chain has run. An
 * explicit error wins over the status, and the result goes out as data in both cases.
 */
#include "common/web/envelope.h"

namespace vek::web {
namespace {

bool IsStreamType(const std::string& type) {
  return type.starts_with("text/event-stream") ||
         type.starts_with("application/octet-stream") ||
         type.starts_with("multipart/x-mixed-replace");
}

}  // namespace

void WriteEnvelope(Ctx& ctx) {
  Response& rs = ctx.response;
  if (rs.wrote_body || IsStreamType(rs.Header("Content-Type"))) return;
  if (!rs.error) {
    // Reached only without an explicit error: a bare 404 becomes kNotFound, stored in the response
    // so that the branch below reports it like a handler's own.
    switch (rs.status) {
      case 0:
      case 200:
        break;
      case 403:
        rs.error = Error(Code::kNotAuthorized);
        break;
      case 404:
        rs.error = Error(Code::kNotFound);
        break;
      default:
        rs.error = Error(Code::kUnknown);
        break;
    }
  }
  nlohmann::json env = nlohmann::json::object();
  if (rs.error) {
    env["code"] = rs.error->code_number();
    env["message"] = rs.error->message.empty()
                         ? std::string(CodeText(rs.error->code))
                         : rs.error->message;
  } else {
    env["code"] = 0;
    env["message"] = "OK";
  }
  env["data"] = rs.data;
  rs.SetHeader("Content-Type", "application/json");
  // With replace, invalid UTF-8 in a string becomes U+FFFD; the default handler would make dump
  // throw.
  rs.body = env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (rs.status == 0) rs.status = 200;
}

bool IsEnvelopePath(std::string_view path) {
  for (std::string_view prefix : {"/api/v1", "/openapi/v1"}) {
    // The prefix must end the path or be followed by '/', so "/api/v1/x" matches and "/api/v10"
    // does not.
    if (path.starts_with(prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

void EnvelopeMiddleware(Ctx& ctx, const Next& next) {
  next();
  WriteEnvelope(ctx);
}

}  // namespace vek::web
