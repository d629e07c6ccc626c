/*
 * Builds the cross-origin headers of a response and decides whether an origin may be reflected.
 * The hook takes the origin from the request, falls back to the Referer, and hands it to the
 * origin check; the methods, header list and max-age go out whatever that check says. A refused
 * origin is not turned into an error here: the answer merely lacks the allow-origin header.
 */
#include "common/web/cors.h"

#include <strings.h>

#include "common/core/trim.h"

namespace vek::web {
namespace {

constexpr char kMethods[] =
    "GET,PUT,POST,DELETE,PATCH,HEAD,CONNECT,OPTIONS,TRACE";
constexpr char kHeaders[] =
    "Origin,Content-Type,Accept,User-Agent,Cookie,Authorization,X-Auth-Token,X-"
    "Requested-With";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "scheme://host[:port]" of a URL, "" when it has none.
std::string SchemeAndHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

std::string AllowedHeaders(const std::string& requested) {
  std::string out = kHeaders;
  std::string_view rest = requested;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view h = Trim(rest.substr(0, comma), " ");
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    if (h.empty()) continue;
    bool listed = false;
    // The view is taken afresh for each requested name because appending to out may move its
    // buffer. It also covers names appended earlier, so "X-A, x-a" adds X-A once.
    std::string_view have = out;
    while (!have.empty() && !listed) {
      const size_t c = have.find(',');
      listed = EqualsNoCase(have.substr(0, c), h);
      have =
          c == std::string_view::npos ? std::string_view() : have.substr(c + 1);
    }
    if (!listed) {
      out += ',';
      out += h;
    }
  }
  return out;
}

}  // namespace

bool OriginAllowed(const Request& rq, const std::string& origin,
                   const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  for (const auto& a : allowed) {
    if (EqualsNoCase(a, origin)) return true;
  }
  const size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  const std::string host = rq.Header("Host");
  return !host.empty() &&
         EqualsNoCase(std::string_view(origin).substr(sep + 3), host);
}

Hook CorsHook(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Ctx& ctx) {
    const Request& rq = ctx.request;
    Response& rs = ctx.response;
    std::string origin = rq.Header("Origin");
    if (origin.empty()) origin = SchemeAndHost(rq.Header("Referer"));
    // A Referer without "://" leaves origin empty too, so the HasHeader tests keep such a request
    // from getting "*"; OriginAllowed then refuses the empty origin.
    if (origin.empty() && !rq.HasHeader("Origin") && !rq.HasHeader("Referer")) {
      rs.SetHeader("Access-Control-Allow-Origin", "*");
    } else if (OriginAllowed(rq, origin, allowed)) {
      rs.SetHeader("Access-Control-Allow-Origin", origin);
      rs.SetHeader("Access-Control-Allow-Credentials", "true");
      rs.SetHeader("Vary", "Origin");
    }
    rs.SetHeader("Access-Control-Allow-Methods", kMethods);
    rs.SetHeader("Access-Control-Allow-Headers",
                 AllowedHeaders(rq.Header("Access-Control-Request-Headers")));
    rs.SetHeader("Access-Control-Max-Age", "3628800");
    const std::string& p = rq.path;
    if (p.ends_with(".js") || p.ends_with(".css"))
      rs.SetHeader("Cache-Control", "max-age=10");
  };
}

}  // namespace vek::web
