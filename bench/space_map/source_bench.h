// Runs one map-source handler in a child process of its own, so that its
// peak resident memory (getrusage ru_maxrss) is its alone, and reads the
// figures back from a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/space_map/logic/processed_source.h"

namespace vek::space_map {

struct SourceFigures {
  double seconds = 0;  // the handler's wall time
  long peak_kb = 0;
  long tiles = 0;
  double tile_bytes = 0;
  int max_zoom = -1;  // the style source's "maxzoom", -1 without one
  int code = 0;       // error code of the handler, 0 for success, -1 when
                      // the child could not report
};

// `handler` returns Result<ProcessedMapSource>; it runs in the child only.
template <typename Handler>
SourceFigures RunSourceInChild(Handler handler) {
  int fds[2];
  if (pipe(fds) != 0) return {.code = -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    SourceFigures f;
    const auto started = std::chrono::steady_clock::now();
    auto out = handler();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                              started)
                    .count();
    if (out) {
      f.tiles = static_cast<long>(out->source.Tiles.size());
      for (const auto& t : out->source.Tiles) f.tile_bytes += t.Data.size();
      const Json* style = out->source.Properties.Style();
      if (style && style->contains("maxzoom")) {
        f.max_zoom = style->at("maxzoom").get<int>();
      }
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
  SourceFigures f{.code = -1};
  if (pid > 0) {
    if (read(fds[0], &f, sizeof f) != sizeof f) f.code = -1;
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return f;
}

}  // namespace vek::space_map
