// Helpers of the location controller's handlers.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "common/core/error.h"
#include "common/web/router.h"
#include "internal/service/services.h"

namespace vek::location::controller {

// kInvalidParameter with the code's own text unless every field is there.
inline Status Require(std::initializer_list<bool> present) {
  for (bool p : present) {
    if (!p) return Error(Code::kInvalidParameter);
  }
  return OkStatus();
}

// Adds the route of `Req`: binds it from the request's parameters and runs
// `fn(context, req)`, whose Json result is the envelope's data (null for
// routes without a response).
template <typename Req, typename Fn>
void Route(web::Group& g, Fn fn) {
  g.Add(Req::kMeta, [fn](web::Ctx& c) -> Result<nlohmann::json> {
    ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
    return fn(c.context, req);
  });
}

// The same for a route that answers data null on success.
template <typename Req, typename Fn>
void NullRoute(web::Group& g, Fn fn) {
  Route<Req>(
      g, [fn](const Context& ctx, const Req& req) -> Result<nlohmann::json> {
        RETURN_IF_ERROR(fn(ctx, req));
        return nlohmann::json();
      });
}

// A status of any result.
template <typename T>
Status StatusOf(const Result<T>& r) {
  if (!r) return r.error();
  return OkStatus();
}
inline Status StatusOf(Status s) { return s; }

}  // namespace vek::location::controller
