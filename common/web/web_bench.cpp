// Cost of one enveloped GET through the router (hooks, group, envelope),
// without the network.
#include <benchmark/benchmark.h>

#include "common/web/cors.h"
#include "common/web/envelope.h"
#include "common/web/router.h"

namespace vek::web {
namespace {

void BM_EnvelopedGet(benchmark::State& state) {
  Router router;
  router.AddHook("/*", CorsHook({}));
  Group& g = router.AddGroup("/api/v1");
  g.Use(EnvelopeMiddleware);
  g.Add({"/devices/{id}", "GET", "A device"},
        [](Ctx& c) -> Result<nlohmann::json> {
          return nlohmann::json{{"id", c.request.path_params["id"]},
                                {"name", "anchor"}};
        });
  for (auto _ : state) {
    Ctx ctx;
    ctx.request.method = "GET";
    ctx.request.target = "/api/v1/devices/42?page=1&pageSize=20";
    ctx.request.headers.emplace("Host", "127.0.0.1:8080");
    router.Dispatch(ctx);
    benchmark::DoNotOptimize(ctx.response.body);
  }
}
BENCHMARK(BM_EnvelopedGet);

}  // namespace
}  // namespace vek::web
