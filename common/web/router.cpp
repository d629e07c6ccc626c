#include "common/web/router.h"

#include <spdlog/spdlog.h>

#include "common/core/log.h"
#include "common/text/safe_text.h"
#include "common/utils/json/parse.h"
#include "common/web/envelope.h"
#include "common/web/multipart.h"
#include "common/web/path.h"

namespace vek::web {
namespace {

// Walks the segments of a path ("/a//b" has two), without allocating.
class SegmentCursor {
 public:
  explicit SegmentCursor(std::string_view p) : rest_(p) {}
  // The next segment, or false when none is left.
  bool Next(std::string_view& out) {
    size_t start = rest_.find_first_not_of('/');
    if (start == std::string_view::npos) return false;
    size_t end = rest_.find('/', start);
    if (end == std::string_view::npos) end = rest_.size();
    out = rest_.substr(start, end - start);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Runs the handler and turns what it threw into the request's error: a
// programming error answers 68 with its text, anything else 50.
void RunHandler(const Handler& h, Ctx& ctx) {
  try {
    Result<nlohmann::json> r = h(ctx);
    if (r) {
      ctx.response.data = std::move(*r);
    } else {
      ctx.response.error = std::move(r.error());
    }
  } catch (const PanicError& e) {
    ctx.response.error = Error(Code::kInternalPanic, e.what());
  } catch (const std::exception& e) {
    ctx.response.error = Error(Code::kInternalError, "", e.what());
  }
}

// Logs a request that ends in an error: a failure of the console itself
// (its cause included) at ERROR, one that may pass (a device that did not
// answer, a busy server) at WARN, a refused request at DEBUG only, so that a
// client cannot fill the log. Values from outside are cut for the line.
void LogFailure(const Ctx& ctx) {
  const Error& e = *ctx.response.error;
  spdlog::level::level_enum level = spdlog::level::debug;
  switch (e.code) {
    case Code::kInternalError:
    case Code::kDbOperationError:
    case Code::kUnknown:
    case Code::kInternalPanic:
      level = spdlog::level::err;
      break;
    case Code::kOperationFailed:
    case Code::kOperationTimeout:
    case Code::kServerBusy:
      level = spdlog::level::warn;
      break;
    default:
      break;
  }
  SPDLOG_LOGGER_CALL(
      spdlog::default_logger_raw(), level, "{} {} answered {} {}",
      text::LogValue(ctx.request.method, 16), text::LogValue(ctx.request.path),
      e.code_number(), text::LogValue(e.ToString()));
}

// Fills request.params from query, body and path (path > body > query).
Status ParseParams(Ctx& ctx) {
  Request& rq = ctx.request;
  nlohmann::json merged = nlohmann::json::object();
  for (const auto& [k, v] : rq.path_params) merged[k] = v;
  const std::string type = rq.Header("Content-Type");
  if (!rq.body.empty()) {
    if (type.starts_with("application/json")) {
      Result<nlohmann::json> body = utils::ParseJson(rq.body);
      if (!body)
        return Error(Code::kInvalidRequest, "request body is not valid JSON",
                     body.error().message);
      MergeParams(merged, *body);
    } else if (type.starts_with("application/x-www-form-urlencoded")) {
      ASSIGN_OR_RETURN(nlohmann::json form, ParseQuery(rq.body));
      MergeParams(merged, form);
    } else if (type.starts_with("multipart/form-data")) {
      ASSIGN_OR_RETURN(MultipartForm form, ParseMultipart(type, rq.body));
      MergeParams(merged, form.fields);
      rq.files = std::move(form.files);
    }
  }
  ASSIGN_OR_RETURN(nlohmann::json query, ParseQuery(rq.query));
  MergeParams(merged, query);
  rq.params = std::move(merged);
  return OkStatus();
}

bool IsParamSegment(std::string_view s) {
  return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

// True when `a` is more specific than `b`, two patterns that match the same
// path: at the first segment where one is literal and the other a parameter,
// the literal one wins ("/devices/statistic" over "/devices/{uid}").
bool MoreSpecific(std::string_view a, std::string_view b) {
  SegmentCursor ac(a), bc(b);
  std::string_view as, bs;
  while (ac.Next(as) && bc.Next(bs)) {
    const bool ap = IsParamSegment(as);
    const bool bp = IsParamSegment(bs);
    if (ap != bp) return bp;
  }
  return false;
}

}  // namespace

Group& Group::Add(Route r) {
  for (char& c : r.method)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  routes_.push_back(std::move(r));
  return *this;
}

void Router::AddHook(std::string path, Hook hook) {
  hooks_.emplace_back(std::move(path), std::move(hook));
}

Group& Router::AddGroup(std::string prefix) {
  groups_.push_back(std::make_unique<Group>(std::move(prefix)));
  return *groups_.back();
}

bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
  // First decide without allocating; most routes tried do not match.
  SegmentCursor pc(pattern), xc(path);
  std::string_view ps, xs;
  for (;;) {
    const bool more_p = pc.Next(ps);
    const bool more_x = xc.Next(xs);
    if (more_p != more_x) return false;
    if (!more_p) break;
    if (!IsParamSegment(ps) && ps != xs) return false;
  }
  if (params == nullptr) return true;
  std::map<std::string, std::string> found;
  SegmentCursor pc2(pattern), xc2(path);
  while (pc2.Next(ps) && xc2.Next(xs)) {
    if (IsParamSegment(ps))
      found.emplace(std::string(ps.substr(1, ps.size() - 2)), std::string(xs));
  }
  *params = std::move(found);
  return true;
}

bool Router::RunHooks(Ctx& ctx) const {
  for (const auto& [path, hook] : hooks_) {
    if (path != "/*" && path != ctx.request.path) continue;
    hook(ctx);
    if (ctx.exited() || ctx.response.wrote_body) return false;
  }
  return true;
}

void Router::RunGroup(const Group& g, const Route* route, Ctx& ctx) const {
  const auto& mw = g.middleware();
  std::function<void(size_t)> step = [&](size_t i) {
    if (ctx.exited()) return;
    if (i < mw.size()) {
      mw[i](ctx, [&step, i] { step(i + 1); });
      return;
    }
    if (route == nullptr) {
      ctx.response.status = 404;
      return;
    }
    for (const auto& [name, value] : ctx.request.path_params) {
      if (!IsValidUtf8(value)) {
        ctx.response.error =
            Error(Code::kInvalidParameter, "",
                  fmt::format("path parameter {} is not valid UTF-8", name));
        return;
      }
    }
    if (Status s = ParseParams(ctx); !s) {
      ctx.response.error = s.error();
      return;
    }
    RunHandler(route->handler, ctx);
  };
  // A programming error in a middleware (a service used before it was
  // registered) answers 68 with its text, like one in a handler.
  try {
    step(0);
  } catch (const PanicError& e) {
    ctx.response.error = Error(Code::kInternalPanic, e.what());
    WriteEnvelope(ctx);
  }
  if (ctx.response.error) LogFailure(ctx);
}

bool Router::RunsInline(std::string_view target) const {
  if (!fallback_inline_) return false;
  const std::string_view raw_path = target.substr(0, target.find('?'));
  auto canonical = CanonicalPath(raw_path);
  if (!canonical) return true;  // refused: the hooks, then a 404
  for (const auto& [path, hook] : hooks_) {
    if (path == *canonical) return false;  // an exact hook may do anything
  }
  for (const auto& g : groups_) {
    if (UnderPrefix(*canonical, g->prefix())) return false;
  }
  return true;
}

void Router::Dispatch(Ctx& ctx) const {
  Request& rq = ctx.request;
  const size_t q = rq.target.find('?');
  std::string raw_path = rq.target.substr(0, q);
  rq.query = q == std::string::npos ? "" : rq.target.substr(q + 1);
  auto canonical = CanonicalPath(raw_path);
  // The raw path stands in for hooks on "/*" when it is refused, so the
  // cross-origin headers are still sent; it never reaches routes or files.
  rq.path = canonical ? *canonical : raw_path;
  if (!RunHooks(ctx)) return;
  if (!canonical) {
    if (IsEnvelopePath(raw_path)) {
      ctx.response.status = 404;
      ctx.response.error = Error(Code::kNotFound);
      WriteEnvelope(ctx);
      return;
    }
    ctx.response.Write(404, "text/plain; charset=utf-8", "Not Found");
    return;
  }
  if (rq.method == "OPTIONS") {
    ctx.response.status = 204;
    return;
  }
  for (const auto& g : groups_) {
    if (!UnderPrefix(rq.path, g->prefix())) continue;
    std::string_view rest =
        std::string_view(rq.path).substr(g->prefix().size());
    // Of the routes that match, the first added wins unless a later one is
    // more specific (a literal segment where the other has a parameter).
    const Route* found = nullptr;
    for (const Route& r : g->routes()) {
      // HEAD is answered wherever GET is; the session drops the body.
      if (r.method != "ALL" && r.method != rq.method &&
          !(rq.method == "HEAD" && r.method == "GET"))
        continue;
      if (!MatchPattern(r.pattern, rest, nullptr)) continue;
      if (found == nullptr || MoreSpecific(r.pattern, found->pattern))
        found = &r;
    }
    if (found != nullptr) {
      MatchPattern(found->pattern, rest, &rq.path_params);
      rq.route = g->prefix() + found->pattern;
    }
    RunGroup(*g, found, ctx);
    return;
  }
  if (fallback_ && fallback_(ctx)) return;
  ctx.response.Write(404, "text/plain; charset=utf-8", "Not Found");
}

}  // namespace vek::web
