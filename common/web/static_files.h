// Static files of the embedded resource tree.
#pragma once

#include <string>

#include "common/web/ctx.h"

namespace vek::web {

// Answers GET and HEAD for a canonical path naming a file below `root`
// ("resource/public") of the resource tree; "/" serves "index.html".
// Returns false (nothing written) for any other request. Nothing outside
// `root` is reachable: the path was canonicalised by the router.
bool ServeStatic(Ctx& ctx, const std::string& root);

}  // namespace vek::web
