// Request paths and query strings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace vek::web {

// Decodes %XX escapes once; with `plus_is_space` a "+" becomes a space (form
// and query encoding). kInvalidRequest on a malformed escape.
Result<std::string> PercentDecode(std::string_view in, bool plus_is_space);

// The escaping of a URL query component: unreserved bytes (letters, digits,
// "-", ".", "_", "~") stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view in);

// The canonical form of a request path (without its query): percent-decoded
// once, starting with "/". Refused with kNotFound: an encoded "/" ("%2F"), a
// backslash, a NUL, a "." or ".." segment, or a malformed escape. Routing,
// hooks, the token check and static files all use this one string.
Result<std::string> CanonicalPath(std::string_view raw_path);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsValidUtf8(std::string_view s);

// Parses "a=1&a=2&b[]=x&c=y" into {"a":["1","2"],"b":["x"],"c":"y"}: a key
// seen once is a string, a repeated key or one ending in "[]" an array of
// strings. Malformed escapes are refused with kInvalidRequest.
Result<nlohmann::json> ParseQuery(std::string_view query);

// Adds the parameters of `from` to `into`; existing keys of `into` win.
void MergeParams(nlohmann::json& into, const nlohmann::json& from);

}  // namespace vek::web
