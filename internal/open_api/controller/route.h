// Route binding shared by the open API's controllers: bind the request
// record from the request's parameters, run the handler, answer its result.
#pragma once

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "common/core/error.h"
#include "common/web/router.h"

namespace vek::open_api::controller {

// `handler(web::Ctx&, const Req&)` returns a Status (answered without data)
// or a Result of a record with ToJson().
template <typename Req, typename Handler>
void AddRoute(web::Group& g, Handler handler) {
  g.Add(Req::kMeta,
        [handler = std::move(handler)](web::Ctx& c) -> Result<nlohmann::json> {
          ASSIGN_OR_RETURN(Req req, Req::Bind(c.request.params));
          auto res = handler(c, req);
          if constexpr (std::is_same_v<decltype(res), Status>) {
            RETURN_IF_ERROR(res);
            return nlohmann::json();
          } else {
            if (!res) return std::move(res).error();
            return res->ToJson();
          }
        });
}

}  // namespace vek::open_api::controller
