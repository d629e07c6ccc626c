// Where a request carries its token and how an answer hands one out.
#pragma once

#include <string>

#include "common/web/ctx.h"

namespace vek::token {

// The token of `request`, in this order: the "Authorization" header when it
// begins with "Bearer " or is "Bearer" (the rest, possibly empty: the other
// places are then not consulted); else the "Sec-WebSocket-Protocol" header,
// whole, when not empty (browsers cannot set headers on a websocket); else the
// parameter "token" (the merged parameters once routing parsed them, the query
// string before that). "" when none.
std::string GetToken(const web::Request& request);

// Sets "Authorization: Bearer <token>" and exposes that header to scripts
// of other origins ("Access-Control-Expose-Headers: Authorization").
void SetToken(web::Response& response, const std::string& token);

}  // namespace vek::token
