// The {code, message, data} response envelope of the REST route groups.
#pragma once

#include "common/web/router.h"

namespace vek::web {

// Middleware that runs the rest of the chain, then writes the envelope:
//  - nothing when a body was written already, or the content type is
//    "text/event-stream", "application/octet-stream" or
//    "multipart/x-mixed-replace";
//  - with an error: its code and its message;
//  - else by status: none/200 -> 0 "OK"; 403 -> 61; 404 -> 65; other -> 64,
//    with the code's text (that error is then attached to the response).
// The HTTP status stays as the handler set it (200 when none).
void EnvelopeMiddleware(Ctx& ctx, const Next& next);

// Writes the envelope for the response's current state (the one function
// that builds it for HTTP).
void WriteEnvelope(Ctx& ctx);

// True for the paths whose every answer carries the envelope, errors of the
// server itself included: "/api/v1" and "/openapi/v1" and below.
bool IsEnvelopePath(std::string_view path);

}  // namespace vek::web
