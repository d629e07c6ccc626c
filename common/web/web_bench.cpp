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

// The same GET in a group the size of the console's "/api/v1" (about 80
// routes, fixed segments beside "{uid}" ones): every route is tried, since a
// later one may be more specific.
void BM_EnvelopedGetAmongManyRoutes(benchmark::State& state) {
  Router router;
  router.AddHook("/*", CorsHook({}));
  Group& g = router.AddGroup("/api/v1");
  g.Use(EnvelopeMiddleware);
  auto handler = [](Ctx& c) -> Result<nlohmann::json> {
    return nlohmann::json{{"uid", c.request.path_params["uid"]}};
  };
  for (int i = 0; i < 40; ++i) {
    const std::string area = "/area" + std::to_string(i);
    g.Add(Route{"GET", area + "/{id}", "", "", handler});
    g.Add(Route{"PUT", area + "/{id}/items/{name}", "", "", handler});
  }
  g.Add({"/devices/{uid}", "GET", "A device"}, handler);
  g.Add({"/devices/statistic", "GET", "Counts"}, handler);
  g.Add({"/devices/{uid}/services/{name}", "PUT", "Call"}, handler);
  for (auto _ : state) {
    Ctx ctx;
    ctx.request.method = "GET";
    ctx.request.target = "/api/v1/devices/a1b2c3d4e5f6?page=1&pageSize=20";
    ctx.request.headers.emplace("Host", "127.0.0.1:8080");
    router.Dispatch(ctx);
    benchmark::DoNotOptimize(ctx.response.body);
  }
}
BENCHMARK(BM_EnvelopedGetAmongManyRoutes);

}  // namespace
}  // namespace vek::web
