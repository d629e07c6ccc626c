#include "utility/token/transport.h"

#include "common/web/path.h"

namespace vek::token {

namespace {

constexpr std::string_view kBearer = "Bearer ";

std::string TextParam(const nlohmann::json& params) {
  auto it = params.find("token");
  if (it == params.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A repeated parameter: the first one counts.
  if (it->is_array() && !it->empty() && (*it)[0].is_string())
    return (*it)[0].get<std::string>();
  return "";
}

}  // namespace

std::string GetToken(const web::Request& request) {
  if (request.HasHeader("Authorization")) {
    const std::string auth = request.Header("Authorization");
    if (auth.starts_with(kBearer)) return auth.substr(kBearer.size());
    // "Bearer " with nothing after it reaches us as "Bearer": HTTP drops the
    // trailing blank of a header value. It is still an empty bearer token.
    if (auth == kBearer.substr(0, kBearer.size() - 1)) return "";
  }
  std::string protocol = request.Header("Sec-WebSocket-Protocol");
  if (!protocol.empty()) return protocol;
  std::string from_params = TextParam(request.params);
  if (!from_params.empty()) return from_params;
  // Middleware runs before routing merges the parameters.
  auto query = web::ParseQuery(request.query);
  if (!query) return "";
  return TextParam(*query);
}

void SetToken(web::Response& response, const std::string& token) {
  response.SetHeader("Authorization", std::string(kBearer) + token);
  response.SetHeader("Access-Control-Expose-Headers", "Authorization");
}

}  // namespace vek::token
