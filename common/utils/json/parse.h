// The one parser for JSON that comes from outside the process: REST bodies and
// form fields, websocket and MQTT payloads, uploaded or imported files,
// settings documents read back, replies of other servers. Nothing else calls
// nlohmann's parser on bytes we did not produce ourselves.
//
// Nesting (arrays and objects together) is limited to kMaxJsonDepth and is
// checked event by event while parsing, before the nested value is built, so a
// small hostile text cannot make later copies, comparisons or encodings of the
// value recurse without bound. Thread-safe: pure functions.
//
// Errors: a text that is not one complete JSON value (syntax error, trailing
// bytes, invalid UTF-8 in a string) and a text nested deeper than the limit
// both fail with Code::kInvalidRequest (66). The message is fit for a client
// ("invalid JSON" or "JSON nested deeper than 512 levels"); the cause holds
// the parser's reason and byte position for the log, never the text itself.
// Callers map the error to their own answer: a request body that is not JSON
// answers 66 as it is; where a value is bound to a request record, the binder
// turns it into kValidationFailed (51). Too-deep input is also logged at WARN
// here, without the text.
#pragma once

#include <string_view>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::utils {

inline constexpr int kMaxJsonDepth = 512;

// Parses one complete JSON value (objects keep nlohmann's sorted keys).
Result<Json> ParseJson(std::string_view text);

// The same into objects that keep their members in document order.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

}  // namespace vek::utils
