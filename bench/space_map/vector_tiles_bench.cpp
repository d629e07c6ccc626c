// The vector-tile pipeline of a large GeoJSON file, from the uploaded bytes
// to the list of Mapbox Vector Tiles: parse, read, project, clip, simplify,
// filter and encode every tile of every zoom.
//
// The case runs in a child process of its own, so that its peak resident
// memory (getrusage ru_maxrss) is its alone; the parent generates the file
// (20,000 rooms over 300 m × 300 m, about 5 MB) once and reads the child's
// figures from a pipe. Reported: wall time (the iteration time),
// peak_rss_MB, tiles, tile_MB and maxzoom.
//
//   cmake --build build/release --target vector_tiles_bench
//   taskset -c 0,1 build/release/bench/space_map/vector_tiles_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "internal/space_map/logic/geojson/testing_geojson.h"
#include "internal/space_map/logic/geojson_source.h"
#include "internal/space_map/model/reference_point.h"

namespace vek::space_map {
namespace {

const std::string& Rooms() {
  static const std::string text =
      geojson::testing::RoomsGeoJson(20000, 300, kReferenceLng, kReferenceLat);
  return text;
}

struct Figures {
  double seconds = 0;
  long peak_kb = 0;
  long tiles = 0;
  double tile_bytes = 0;
  int max_zoom = 0;
  int code = 0;  // error code of the handler, 0 for success
};

Figures RunInChild() {
  const std::string& text = Rooms();
  int fds[2];
  if (pipe(fds) != 0) return {.code = -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f;
    SpaceMapSourceWithFile source;
    source.source.uid = "bench";
    source.file =
        UploadFile{std::make_shared<std::istringstream>(text), "rooms.geojson",
                   static_cast<int64_t>(text.size())};
    const auto started = std::chrono::steady_clock::now();
    auto out = processGeoJsonVectorSource(Context(), source);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                              started)
                    .count();
    if (out) {
      f.tiles = static_cast<long>(out->source.Tiles.size());
      for (const auto& t : out->source.Tiles) f.tile_bytes += t.Data.size();
      f.max_zoom = out->source.Properties.Style()->at("maxzoom").get<int>();
    } else {
      f.code = out.error().code_number();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    f.peak_kb = usage.ru_maxrss;
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Figures f{.code = -1};
  if (pid > 0) {
    if (read(fds[0], &f, sizeof f) != sizeof f) f.code = -1;
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return f;
}

void BM_VectorTiles(benchmark::State& state) {
  Rooms();  // generated outside the timing and the child
  for (auto _ : state) {
    const Figures f = RunInChild();
    if (f.code != 0) {
      state.SkipWithError(("processGeoJsonVectorSource failed with code " +
                           std::to_string(f.code))
                              .c_str());
      break;
    }
    state.SetIterationTime(f.seconds);
    state.counters["peak_rss_MB"] = f.peak_kb / 1024.0;
    state.counters["tiles"] = static_cast<double>(f.tiles);
    state.counters["tile_MB"] = f.tile_bytes / 1e6;
    state.counters["maxzoom"] = f.max_zoom;
  }
  state.counters["geojson_MB"] = Rooms().size() / 1e6;
}

BENCHMARK(BM_VectorTiles)
    ->Name("BM_VectorTiles/20000_rooms_300m")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vek::space_map
