// Cross-origin headers and the origin check shared with the websocket route.
#pragma once

#include <string>
#include <vector>

#include "common/web/router.h"

namespace vek::web {

// True when `origin` ("scheme://host[:port]") names the request's own Host,
// or equals (case-insensitively) an entry of `allowed`.
bool OriginAllowed(const Request& rq, const std::string& origin,
                   const std::vector<std::string>& allowed);

// The hook for "/*": adds the allowed methods, headers (plus any requested
// one not yet listed) and max-age to every response, and a "Cache-Control:
// max-age=10" to paths ending in ".js" or ".css". The request's Origin (else
// the scheme and host of its Referer) is reflected with credentials allowed
// only when OriginAllowed; a request with neither header gets "*" without
// credentials; any other origin gets no allow-origin header at all.
Hook CorsHook(std::vector<std::string> allowed_origins);

}  // namespace vek::web
