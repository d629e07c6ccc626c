// A small mutation driver for the request path of the web server and for the
// bounded JSON parser. It is not a test: it runs for the number of seconds
// given (default 60, split between the two phases) and is built only by its
// own target. Runs are deterministic for a seed, so a failure reproduces with
//   vek_web_fuzz <seconds> <seed>
// and the iteration it reports.
//
// Phase 1 feeds mutated, often deeply nested JSON texts to ParseJson and
// ParseOrderedJson: each either parses (and then is no deeper than the limit
// and survives a copy, an encoding and a re-parse) or fails with code 66.
//
// Phase 2 starts the real server on 127.0.0.1 with an envelope group (a path
// parameter route and routes whose body is parsed into the parameters), sends
// mutated requests on fresh connections and reads what comes back. Every answer
// must be empty (the connection closed) or begin with a status line of HTTP/1.x
// and a status of 200, 400, 404, 405, 413, 431 or 505. Anything else is a
// failure (a 500 is a handler that threw or a coded error left unmapped), as
// is a server that stops accepting.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/testing/fuzz.h"
#include "common/utils/json/parse.h"
#include "common/web/envelope.h"
#include "common/web/router.h"
#include "common/web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Mutate(std::string d, std::mt19937_64& rng) {
  static const char* const kTokens[] = {
      "[",   "]",        "{",       "}",    "\"a\":",
      ",",   "\r\n",     "\0",      "%",    "%2F",
      "%ff", "\\u",      "\xc3",    "\xff", ":",
      " ",   "\r\n\r\n", "chunked", "-1",   "99999999999999999999"};
  return vek::testing::fuzz::Mutate(
      std::move(d), rng,
      {.max_erase = 8, .max_copy = 32, .max_size = 64 * 1024},
      [&](std::string& s, size_t at, int which) {
        if (which == 0) {
          const char* t = kTokens[rng() % std::size(kTokens)];
          s.insert(at, t[0] == '\0' ? std::string(1, '\0') : std::string(t));
          return;
        }
        // A run of nesting, sometimes far past the limit.
        const size_t n = rng() % 2 ? rng() % 600 : 400 + rng() % 4000;
        switch (rng() % 3) {
          case 0:
            s.insert(at, std::string(n, '['));
            break;
          case 1:
            s.insert(at, std::string(n, ']'));
            break;
          default: {
            std::string run;
            for (size_t k = 0; k < n; ++k) run += "{\"a\":";
            s.insert(at, run);
          }
        }
      });
}

int Depth(const nlohmann::json& j) {
  // Iterative: the value is already bounded, but the driver must not trust it.
  int best = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&j, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    best = std::max(best, d + 1);
    for (const auto& child : *v) stack.push_back({&child, d + 1});
  }
  return best;
}

using vek::testing::fuzz::Fail;

bool JsonPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  std::vector<std::string> corpus = {
      "{}",
      "[1,2.5,-3e9,\"x\",true,null]",
      R"({"value":{"a":[{"b":"c"}],"d":"\u00e9"}})",
      std::string(511, '[') + std::string(511, ']'),
      std::string(512, '[') + std::string(512, ']'),
      "{\"value\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  while (Clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++*iter) {
      std::string input = Mutate(corpus[rng() % corpus.size()], rng);
      auto plain = vek::utils::ParseJson(input);
      auto ordered = vek::utils::ParseOrderedJson(input);
      if (plain.has_value() != ordered.has_value())
        return Fail(*iter, "the two parsers disagree", input);
      if (!plain) {
        if (plain.error().code != vek::Code::kInvalidRequest ||
            ordered.error().code != vek::Code::kInvalidRequest)
          return Fail(*iter, "a refusal without code 66", input);
        continue;
      }
      if (Depth(*plain) > vek::utils::kMaxJsonDepth)
        return Fail(*iter, "a value deeper than the limit", input);
      nlohmann::json copy = *plain;
      const std::string text = copy.dump();
      auto again = vek::utils::ParseJson(text);
      if (!again || *again != *plain)
        return Fail(*iter, "an accepted value does not survive a round trip",
                    input);
      if (corpus.size() < 1024 && rng() % 16 == 0)
        corpus.push_back(std::move(input));
    }
  }
  return true;
}

std::shared_ptr<vek::web::Router> FuzzRouter() {
  auto router = std::make_shared<vek::web::Router>();
  vek::web::Group& api = router->AddGroup("/api/v1");
  api.Use(vek::web::EnvelopeMiddleware);
  api.Add({"/things/{id}", "GET", "A thing"},
          [](vek::web::Ctx& c) -> vek::Result<nlohmann::json> {
            return nlohmann::json{{"id", c.request.path_params["id"]}};
          });
  api.Add({"/echo", "POST", "Echoes the parameters"},
          [](vek::web::Ctx& c) -> vek::Result<nlohmann::json> {
            return c.request.params;
          });
  api.Add({"/echo", "PUT", "Echoes the parameters"},
          [](vek::web::Ctx& c) -> vek::Result<nlohmann::json> {
            return c.request.params;
          });
  return router;
}

bool HttpPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  vek::web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.body_limit = 64 * 1024;
  opts.header_limit = 8 * 1024;
  opts.read_timeout = std::chrono::milliseconds(500);
  vek::web::Server server(opts, FuzzRouter());
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return false;
  }
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  auto post = [](const char* method, const std::string& type,
                 const std::string& body) {
    return std::string(method) + " /api/v1/echo HTTP/1.1\r\nHost: h\r\n" +
           "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  std::vector<std::string> corpus = {
      "GET /api/v1/things/1 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /api/v1/things/%C3%A9?q=1&r=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
      "HEAD /api/v1/things/x HTTP/1.0\r\n\r\n",
      post("POST", "application/json", R"({"name":"a","n":5})"),
      post("PUT", "application/json", "{\"name\":" + deep + "}"),
      post("POST", "application/x-www-form-urlencoded", "name=a%20b&n=7"),
      post("POST", "multipart/form-data; boundary=XX",
           "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n"
           "v\r\n--XX--\r\n"),
      "POST /api/v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n"
      "\r\n",
  };
  std::map<int, uint64_t> statuses;
  std::string answer;
  while (Clock::now() < end) {
    for (int k = 0; k < 16; ++k, ++*iter) {
      std::string input = Mutate(corpus[rng() % corpus.size()], rng);
      if (!vek::testing::fuzz::Exchange(server.port(), input, &answer))
        return Fail(*iter, "the server refused a connection", input);
      if (answer.empty()) {
        ++statuses[0];
        continue;
      }
      if (answer.size() < 12 || !answer.starts_with("HTTP/1.") ||
          answer[8] != ' ')
        return Fail(*iter, "an answer without a status line", input);
      const int status = std::atoi(answer.c_str() + 9);
      ++statuses[status];
      switch (status) {
        case 200:
        case 400:
        case 404:
        case 405:
        case 413:
        case 431:
        case 505:
          break;
        default:
          return Fail(*iter,
                      ("unexpected status " + std::to_string(status) +
                       ", answer: " + answer.substr(0, 300))
                          .c_str(),
                      input);
      }
      if (corpus.size() < 512 && rng() % 32 == 0)
        corpus.push_back(std::move(input));
    }
  }
  // The server still answers a plain request after the run.
  if (!vek::testing::fuzz::Exchange(
          server.port(), "GET /api/v1/things/ok HTTP/1.1\r\nHost: h\r\n\r\n",
          &answer) ||
      !answer.starts_with("HTTP/1.1 200 "))
    return Fail(*iter, "no answer to a plain request after the run", "");
  std::printf("statuses:");
  for (auto [status, n] : statuses)
    std::printf(" %d×%llu", status, static_cast<unsigned long long>(n));
  std::printf(" (0: closed without an answer)\n");
  server.Shutdown();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vek::testing::fuzz::Run run(argc, argv);
  uint64_t json_iter = 0, http_iter = 0;
  if (!JsonPhase(run.At(0.5), run.rng, &json_iter)) return 1;
  if (!HttpPhase(run.At(1), run.rng, &http_iter)) return 1;
  std::printf("seed %llu: %llu JSON texts, %llu requests, no failure\n",
              static_cast<unsigned long long>(run.seed),
              static_cast<unsigned long long>(json_iter),
              static_cast<unsigned long long>(http_iter));
  return 0;
}
