/*
 * Wires up the web server: hooks, the two API groups, the optional debug group and the static
 * fallback. BindWeb does all the registering, and the helpers above it answer logo and debug
 * requests. Handlers run long after BindWeb has returned, so they copy the settings they need from
 * WebBindings but keep references to the hub and the clock, which must both outlive the router.
 * Several parts depend on settings: login, the API key check and the debug routes are bound only
 * when configured.
 */
#include "internal/cmd/web_start/web_start.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/log.h"
#include "common/resource/resource_tree.h"
#include "common/web/cors.h"
#include "common/web/envelope.h"
#include "common/web/serve_content.h"
#include "common/web/static_files.h"
#include "common/web/upgrade.h"
#include "internal/service/services.h"
#include "utility/options/options.h"

namespace vek::cmd {
namespace {

constexpr char kPublicRoot[] = "resource/public";

// Serves "<data_dir>/logo.png" when it exists, else the built-in image with
// the request time as its modification time.
web::Hook LogoHook(std::string name, std::string data_dir, Clock& clock) {
  // The strings are moved into the hook because it outlives this call; the clock is held by
  // reference.
  return [name = std::move(name), data_dir = std::move(data_dir),
          &clock](web::Ctx& ctx) {
    if (!data_dir.empty()) {
      const std::string path = data_dir + "/logo.png";
      struct stat st {};
      // A missing file, or a directory of that name, falls through to the built-in image.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A file that exists but cannot be opened leaves the stream failed, and the built-in image
        // is served instead.
        if (in) {
          web::ContentOptions opts;
          opts.name = "logo.png";
          opts.mtime_sec = st.st_mtime;
          web::ServeContent(ctx, ss.str(), opts);
          return;
        }
      }
    }
    // With no built-in image of that name either, the hook leaves the request unanswered.
    if (auto built_in = resource::Get(std::string(kPublicRoot) + "/" + name)) {
      web::ContentOptions opts;
      opts.name = name;
      opts.mtime_sec = clock.NowSec();
      web::ServeContent(ctx, *built_in, opts);
    }
  };
}

// Runs over the whole of b whatever the input, instead of stopping at the first difference, so the
// time taken does not tell how many leading characters were right.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The modulus keeps the index within a, whose position a.size() reads as the terminating null.
  // With a of length 2 and b of length 4 the indexes are 0, 1, 2, 0; the differing lengths have
  // already made diff nonzero.
  for (size_t i = 0; i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i % (a.size() + 1)] ^ b[i]);
  return diff == 0 && a.size() == b.size();
}

// The key is looked up before indexing because a const JSON object must not be indexed with a
// missing key. The type is tested as well, since reading a number as a string would throw; a
// numeric code is therefore refused.
bool CodeGiven(const web::Ctx& ctx, const std::string& code) {
  const auto* given = ctx.request.params.contains("code")
                          ? &ctx.request.params["code"]
                          : nullptr;
  return given != nullptr && given->is_string() &&
         ConstantTimeEqual(given->get<std::string>(), code);
}

// Missing and non-string values both become empty, which DebugPush then reports as a missing
// parameter.
std::string TextParam(const web::Ctx& ctx, const char* name) {
  auto it = ctx.request.params.find(name);
  return it != ctx.request.params.end() && it->is_string()
             ? it->get<std::string>()
             : "";
}

Result<nlohmann::json> DebugPush(const web::Ctx& ctx, const std::string& code) {
  // Comes first, so a caller without the code learns nothing about the parameters.
  if (!CodeGiven(ctx, code)) return Error(Code::kNotAuthorized);
  open_api::PushJsonInput in{TextParam(ctx, "uid"), TextParam(ctx, "msg"),
                             false};
  if (in.uid.empty() || in.msg.empty()) {
    return Error(Code::kInvalidParameter, "uid and msg are required");
  }
  auto debug = ctx.request.params.find("debug");
  // Only a JSON boolean counts; the string "true" leaves debug off.
  in.debug = debug != ctx.request.params.end() && debug->is_boolean() &&
             debug->get<bool>();
  RETURN_IF_ERROR(service::OpenApi().PushJson(ctx.context, in));
  return nlohmann::json();
}

Result<nlohmann::json> DebugVars(const web::Ctx& ctx, const std::string& code,
                                 const Clock& clock, int64_t start_ms) {
  if (!CodeGiven(ctx, code)) return Error(Code::kNotAuthorized);
  // Integer division drops the remainder: 12999 ms is reported as 12 seconds.
  nlohmann::json out = {{"uptimeSec", (clock.NowMs() - start_ms) / 1000}};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS:", a tab and "5120 kB" becomes the key VmRSS with the value "5120 kB";
    // the unit stays in the text.
    if (line.starts_with("VmRSS:") || line.starts_with("Threads:")) {
      const size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      out[line.substr(0, colon)] = v;
    }
  }
  std::error_code ec;
  int fds = 0;
  // The error code overloads are used so that a failure ends the loop instead of throwing; an
  // unreadable directory gives 0. The count includes descriptors this function holds itself, such
  // as the one for the directory being read.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++fds;
  out["openFiles"] = fds;
  return out;
}

}  // namespace

void BindWeb(web::Router& router, const WebBindings& b, ws::Hub& hub,
             Clock& clock) {
  router.AddHook("/*", web::CorsHook(b.allowed_origins));
  router.AddHook("/halcyra_logo.png",
                 LogoHook("halcyra_logo.png", b.data_dir, clock));
  router.AddHook("/vek_logo.png", LogoHook("vek_logo.png", b.data_dir, clock));

  web::Group& api = router.AddGroup("/api/v1");
  api.Use(web::EnvelopeMiddleware);
  if (b.login_required) {
    if (b.token_check) {
      api.Use(b.token_check);
    } else {
      // Stands in for the absent check, so that a setup error fails every request instead of
      // opening the group without login.
      api.Use([](web::Ctx&, const web::Next&) {
        Panic("implement not found for interface IUser, forgot register?");
      });
    }
    if (b.user_controller) b.user_controller(api);
  }
  for (const auto& bind : b.api_controllers) bind(api);
  api.Add({"/ws", "ALL", "Websocket of live data"},
          [&hub, allowed = b.allowed_origins](
              web::Ctx& ctx) -> Result<nlohmann::json> {
            // A browser always sends Origin: a page of another site must not
            // open the console's live feed. No Origin: a non-browser client.
            if (ctx.request.HasHeader("Origin") &&
                !web::OriginAllowed(ctx.request, ctx.request.Header("Origin"),
                                    allowed)) {
              ctx.response.status = 403;
              return Error(Code::kNotAuthorized, "origin not allowed");
            }
            // The context is copied into the callback because the connection goes on after this
            // request has been handled.
            ctx.HijackConnection([&hub, context = ctx.context](
                                     std::unique_ptr<web::Upgrade> up) {
              // The inner callback addresses its Ping to the single client id it is given, not to
              // all clients.
              hub.Serve(std::move(up), context, [&hub](uint32_t id) {
                hub.SendJsonMessage({id}, {{"name", "Ping"}});
              });
            });
            return nlohmann::json();
          });

  // This group has its own check, the API key; the login token check is bound to the other API
  // group only.
  web::Group& open = router.AddGroup("/openapi/v1");
  open.Use(web::EnvelopeMiddleware);
  if (!b.openapi_key.empty()) {
    // The key is copied into the middleware, so a later change to the bindings has no effect.
    open.Use([key = b.openapi_key](web::Ctx& ctx, const web::Next& next) {
      if (!options::ConstantTimeEquals(ctx.request.Header("X-Api-Key"), key)) {
        ctx.response.status = 403;
        ctx.response.error = Error(Code::kNotAuthorized);
        return;
      }
      next();
    });
  }
  for (const auto& bind : b.openapi_controllers) bind(open);

  // With no code set the debug routes do not exist at all. This condition matters, because an
  // empty code would equal an empty code parameter in CodeGiven.
  if (!b.profiling_code.empty()) {
    web::Group& debug = router.AddGroup("/debug");
    debug.Use(web::EnvelopeMiddleware);
    // The start time is taken here, at binding, so the reported uptime counts from this point and
    // not from the launch of the process.
    debug.Add(
        {"/vars", "GET", "Process diagnostics"},
        [code = b.profiling_code, &clock, start = clock.NowMs()](
            web::Ctx& ctx) { return DebugVars(ctx, code, clock, start); });
    debug.Add({"/openapi/push", "POST", "Push one open-API message (tests)"},
              [code = b.profiling_code](web::Ctx& ctx) {
                return DebugPush(ctx, code);
              });
  }

  // The pack is in memory: files are answered on the connection's thread.
  router.SetFallback(
      [](web::Ctx& ctx) { return web::ServeStatic(ctx, kPublicRoot); },
      /*runs_inline=*/true);
}

}  // namespace vek::cmd
