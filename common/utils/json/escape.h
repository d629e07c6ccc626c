// The two passes the standard encoding adds to nlohmann's compact dump, for
// writers that assemble standard JSON text themselves (encode.h; the position
// messages of the location pipeline). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/core/var.h"

namespace vek::utils {

// True when `j` holds a NaN or an infinity anywhere.
bool HasNonFinite(const Json& j);

// Appends `dumped` (text of nlohmann's dump) with '<' '>' '&' and the line
// separators U+2028/U+2029 written as \u003c \u003e \u0026 \u2028 \u2029.
// The dump only holds these characters inside strings, so the pass cannot
// change the document's meaning.
void AppendStandardEscaped(std::string& out, std::string_view dumped);

}  // namespace vek::utils
