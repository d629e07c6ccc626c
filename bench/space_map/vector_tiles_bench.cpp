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

#include <memory>
#include <sstream>

#include "bench/space_map/source_bench.h"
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

SourceFigures RunInChild() {
  const std::string& text = Rooms();
  return RunSourceInChild([&] {
    SpaceMapSourceWithFile source;
    source.source.uid = "bench";
    source.file =
        UploadFile{std::make_shared<std::istringstream>(text), "rooms.geojson",
                   static_cast<int64_t>(text.size())};
    return processGeoJsonVectorSource(Context(), source);
  });
}

void BM_VectorTiles(benchmark::State& state) {
  Rooms();  // generated outside the timing and the child
  for (auto _ : state) {
    const SourceFigures f = RunInChild();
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
