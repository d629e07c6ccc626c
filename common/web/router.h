// Routing of one request: hooks, route groups with middleware, then the
// fallback (static files), then 404.
//
// The route table is built before the server starts and is read-only while
// serving; Dispatch is then safe to call from many workers at once.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/web/ctx.h"

namespace vek::web {

// A handler returns its result (the envelope's "data") or an error. A handler
// that writes its own body (Response::Write, ServeContent) returns null.
using Handler = std::function<Result<nlohmann::json>(Ctx&)>;
using Next = std::function<void()>;
// Middleware runs around the rest of the chain: call `next` to go on, or set
// the response (or an error) and return without calling it.
using Middleware = std::function<void(Ctx&, const Next& next)>;
// A hook runs before routing; Ctx::Exit() or writing a body ends the request.
using Hook = std::function<void(Ctx&)>;

// What a request record declares about its route.
struct RouteMeta {
  const char* path;    // relative to the group: "/configs/{key}"
  const char* method;  // "GET", "POST", ..., or "ALL"
  const char* summary;
  const char* tags = "";
};

struct Route {
  std::string method;  // upper case, or "ALL" for every method
  std::string
      pattern;  // "/configs/{key}"; a "{name}" segment binds a path param
  std::string summary;
  std::string tags;
  Handler handler;
};

class Group {
 public:
  explicit Group(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }

  Group& Use(Middleware m) {
    middleware_.push_back(std::move(m));
    return *this;
  }
  Group& Add(Route r);
  Group& Add(const RouteMeta& meta, Handler h) {
    return Add(
        Route{meta.method, meta.path, meta.summary, meta.tags, std::move(h)});
  }

  const std::vector<Middleware>& middleware() const { return middleware_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

class Router {
 public:
  // A hook on "/*" runs for every request; one on an exact path only for it.
  void AddHook(std::string path, Hook hook);
  // Groups are tried in the order added.
  Group& AddGroup(std::string prefix);
  // Called for a request that no group took (static files).
  // Returns true when it answered. `runs_inline`: the fallback (and every
  // hook on "/*") neither blocks nor waits, so a request that reaches it can
  // be answered on the connection's own thread without a hand-off to the
  // workers.
  void SetFallback(std::function<bool(Ctx&)> fallback,
                   bool runs_inline = false) {
    fallback_ = std::move(fallback);
    fallback_inline_ = runs_inline;
  }
  // True when Dispatch of a request for `target` goes to nothing but the
  // hooks on "/*" and an inline fallback (or a 404 of a refused path).
  bool RunsInline(std::string_view target) const;

  // Runs the whole chain for ctx.request (whose target, method, headers and
  // body are set) and leaves the answer in ctx.response.
  void Dispatch(Ctx& ctx) const;

 private:
  bool RunHooks(Ctx& ctx) const;
  void RunGroup(const Group& g, const Route* route, Ctx& ctx) const;

  std::vector<std::pair<std::string, Hook>> hooks_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::function<bool(Ctx&)> fallback_;
  bool fallback_inline_ = false;
};

// Matches `path` against `pattern`, filling `params` for "{name}" segments.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params);

}  // namespace vek::web
