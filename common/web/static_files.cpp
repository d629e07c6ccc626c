/*
 * Maps a GET or HEAD path to an entry of the embedded resource tree and serves its bytes by
 * reference, leaving other requests to the caller.
 */
#include "common/web/static_files.h"

#include "common/resource/resource_tree.h"
#include "common/web/serve_content.h"

namespace vek::web {

bool ServeStatic(Ctx& ctx, const std::string& root) {
  const Request& rq = ctx.request;
  if (rq.method != "GET" && rq.method != "HEAD") return false;
  std::string rel = rq.path == "/" ? "/index.html" : rq.path;
  if (rel.empty() || rel.front() != '/' ||
      rel.find("/../") != std::string::npos)
    return false;
  const std::string full = root + rel;
  auto content = resource::Get(full);
  if (!content) return false;
  ContentOptions opts;
  // For "/js/a.js" the last slash is at 3, giving "a.js".
  opts.name = rel.substr(rel.rfind('/') + 1);
  ServeLastingContent(ctx, *content, opts);  // the pack is part of the program
  return true;
}

}  // namespace vek::web
