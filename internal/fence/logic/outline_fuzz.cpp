// A small mutation driver for the fence outline reader: the road that a
// stored "properties" text (and the parameters of a request) takes to the
// index. It is not a test: it runs for the number of seconds given (default
// 60, split between the two phases) and is built only by its own target.
// Runs are deterministic for a seed, so a failure reproduces with
//   vek_fence_outline_fuzz <seconds> <seed>
// and the iteration it reports.
//
// Phase 1 mutates "properties" texts (as text, or by editing the points and
// rings of a text that parses) and reads each as a start-up reads a
// stored row (NewFence), then checks the outline (CheckOutline). Phase 2
// draws rings of a few points on a small grid (where crossings, touches,
// spikes and repeated points are common) and checks them. In both phases a
// refusal must be code 53 with a message naming "bounds" or "leaveBuffer";
// an accepted outline must lie within the budgets, be a valid polygon, hold
// every one of its vertices, and index and answer queries with a leave area
// that holds every point its outline holds.

#include <boost/geometry/algorithms/distance.hpp>
#include <boost/geometry/algorithms/is_valid.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/geo/outline.h"
#include "common/testing/fuzz.h"
#include "internal/fence/logic/fence.h"
#include "internal/fence/logic/fence_index.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fence = vek::fence;
namespace geo = vek::geo;

std::string Mutate(std::string d, std::mt19937_64& rng) {
  static const char* const kTokens[] = {
      "[",    "]",     ",",          "[0,0],",    "[1e7,1e7],",
      "-0",   "1e308", "10000000.5", "NaN",       "[[0,0],[4,4],[4,0],[0,4]]",
      "null", "\"x\"", "true",       "[1,2,3,4]", "\"leaveBuffer\":1e9,",
      "0.1",  "-1",    "{",          "}",         "\"bounds\":"};
  return vek::testing::fuzz::Mutate(
      std::move(d), rng,
      {.max_erase = 8, .max_copy = 64, .max_size = 128 * 1024},
      [&](std::string& s, size_t at, int which) {
        if (which == 0) {
          s.insert(at, kTokens[rng() % std::size(kTokens)]);
          return;
        }
        // A run of points, sometimes past a budget.
        const size_t n = rng() % 4 ? rng() % 64 : 1000 + rng() % 5000;
        std::string run;
        for (size_t k = 0; k < n; ++k) {
          run += "[" + std::to_string(static_cast<int>(rng() % 21) - 10) + "," +
                 std::to_string(static_cast<int>(rng() % 21) - 10) + "],";
        }
        s.insert(at, run);
      });
}

using vek::testing::fuzz::Fail;

bool WithinBudgets(const geo::OutlineRings& rings) {
  size_t total = 0;
  for (const auto& ring : rings) {
    if (ring.size() > geo::kMaxRingVertices) return false;
    total += ring.size();
    for (const auto& p : ring) {
      if (p.size() < 2 || p.size() > geo::kMaxPointNumbers) return false;
      for (double v : p) {
        if (!std::isfinite(v) || std::fabs(v) > geo::kMaxCoordinate) {
          return false;
        }
      }
    }
  }
  return !rings.empty() && total <= geo::kMaxOutlineVertices;
}

// Outlines accepted by the check, over both phases.
uint64_t accepted = 0;

// The checks of one fence's outline; the text of the broken one, or null.
const char* CheckOne(const fence::Fence& f, std::mt19937_64& rng) {
  const auto& bounds = f.param.properties.bounds;
  auto checked = geo::CheckOutline(bounds);
  if (!checked) {
    const auto& e = checked.error();
    if (e.code != vek::Code::kInvalidParameter) return "a refusal without 53";
    if (!e.message.starts_with("bounds") && !e.message.starts_with("a hole") &&
        !e.message.starts_with("the holes")) {
      return "a refusal that names no ring";
    }
    return nullptr;
  }
  if (!WithinBudgets(bounds)) return "an outline beyond the budgets accepted";
  if (!boost::geometry::is_valid(*checked)) {
    return "an invalid polygon accepted";
  }
  ++accepted;
  auto entry = fence::NewFenceData(f, *checked);
  for (const auto& p : checked->outer()) {
    if (!entry->Holds(p.x(), p.y(), false)) {
      return "a vertex of the outline outside it";
    }
  }
  fence::FenceIndex index;
  index.UpdateOrCreateMap(1, "fuzz");
  index.AddOrUpdateFences(1, {entry});
  // The leave area against the library's distance (0 inside), away from
  // its edge where rounding may tip either way.
  const auto& box = entry->out_envelope;
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 0; k < 16; ++k) {
    const double x = box.MinX - 1 + u(rng) * (box.MaxX - box.MinX + 2);
    const double y = box.MinY - 1 + u(rng) * (box.MaxY - box.MinY + 2);
    const double d =
        boost::geometry::distance(geo::BgPoint(x, y), entry->in_bounds);
    const double margin = 1e-9 * (1 + std::fabs(x) + std::fabs(y));
    if (std::fabs(d - entry->leave_buffer) > margin &&
        entry->Holds(x, y, true) != (d <= entry->leave_buffer)) {
      return "the leave area disagrees with the distance to the outline";
    }
    if (d > margin && entry->Holds(x, y, false)) {
      return "a point away from the outline held without being held before";
    }
    const auto out = index.QueryInFences("t", 1, {x, y});
    if (out.Fences().size() > 1) return "one fence answered twice";
  }
  return nullptr;
}

// Edits of the structure of a text that parses: a point copied with a
// jitter, removed or moved, a coordinate set near a limit, a ring copied
// with a shift; the text itself when it does not parse.
std::string EditBounds(const std::string& text, std::mt19937_64& rng) {
  auto j = vek::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("bounds") || !j["bounds"].is_array() ||
      j["bounds"].empty()) {
    return text;
  }
  auto& bounds = j["bounds"];
  static const double kNear[] = {0,    -0.0,       1e-9, 9999999.999, 1e7,
                                 -1e7, 1e7 + 1e-3, 3,    0.1};
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    auto& ring = bounds[rng() % bounds.size()];
    if (!ring.is_array() || ring.empty()) continue;
    const size_t at = rng() % ring.size();
    switch (rng() % 5) {
      case 0: {
        vek::Json p = ring[at];
        if (p.is_array() && !p.empty() && p[0].is_number()) {
          p[0] = p[0].get<double>() + static_cast<double>(rng() % 5) - 2;
        }
        ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(at), p);
        break;
      }
      case 1:
        ring.erase(at);
        break;
      case 2:
        std::swap(ring[at], ring[rng() % ring.size()]);
        break;
      case 3:
        if (ring[at].is_array() && !ring[at].empty()) {
          ring[at][rng() % ring[at].size()] = kNear[rng() % std::size(kNear)];
        }
        break;
      default: {
        vek::Json copy = ring;
        for (auto& p : copy) {
          if (p.is_array() && p.size() >= 2 && p[1].is_number()) {
            p[1] = p[1].get<double>() + 1;
          }
        }
        bounds.push_back(std::move(copy));
      }
    }
  }
  return j.dump();
}

bool TextPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  std::vector<std::string> corpus = {
      R"({"enable":true,"bounds":[[[0,0],[10,0],[10,10],[0,10]]],"leaveBuffer":2})",
      R"({"enable":true,"bounds":[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[3,3],[7,3],[7,7],[3,7]]]})",
      R"({"enable":true,"bounds":[[[0,0],[4,4],[4,0],[0,4]]],"leaveBuffer":5})",
      R"({"enable":true,"bounds":[[[0,0,1],[1e7,0,2],[1e7,1e7,3]]]})",
      R"({"enable":false,"bounds":[[[0,5],[3,4],[3,6]],[[1,1]]],"includes":["a"]})",
  };
  while (Clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++*iter) {
      const uint64_t accepted_before = accepted;
      const std::string& from = corpus[rng() % corpus.size()];
      std::string input = rng() % 2 ? EditBounds(from, rng) : Mutate(from, rng);
      vek::fence::dao::FenceRow row{7, "fuzz", 1, input, "null"};
      const fence::Fence f = fence::NewFence(row);
      if (const char* broken = CheckOne(f, rng)) {
        return Fail(*iter, broken, input);
      }
      // Accepted outlines breed: their edits stay near the checks' edges.
      const bool kept = accepted > accepted_before || rng() % 16 == 0;
      if (corpus.size() < 1024 && kept) corpus.push_back(std::move(input));
    }
  }
  return true;
}

bool GridPhase(Clock::time_point end, std::mt19937_64& rng, uint64_t* iter) {
  while (Clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++*iter) {
      fence::Fence f;
      f.id = 7;
      f.param.properties.enable = true;
      f.param.properties.leave_buffer = static_cast<double>(rng() % 4);
      const size_t rings = 1 + rng() % 3;
      for (size_t r = 0; r < rings; ++r) {
        fence::Ring ring;
        const size_t n = 3 + rng() % 6;
        for (size_t i = 0; i < n; ++i) {
          ring.push_back(
              {static_cast<double>(rng() % 7), static_cast<double>(rng() % 7)});
        }
        f.param.properties.bounds.push_back(std::move(ring));
      }
      if (const char* broken = CheckOne(f, rng)) {
        return Fail(*iter, broken, vek::Json(f.param.properties.bounds).dump());
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vek::testing::fuzz::Run run(argc, argv);
  uint64_t text_iter = 0, grid_iter = 0;
  if (!TextPhase(run.At(0.5), run.rng, &text_iter)) return 1;
  const uint64_t texts_accepted = accepted;
  if (!GridPhase(run.At(1), run.rng, &grid_iter)) return 1;
  std::printf(
      "seed %llu: %llu texts (%llu accepted), %llu grid outlines (%llu "
      "accepted), no failure\n",
      static_cast<unsigned long long>(run.seed),
      static_cast<unsigned long long>(text_iter),
      static_cast<unsigned long long>(texts_accepted),
      static_cast<unsigned long long>(grid_iter),
      static_cast<unsigned long long>(accepted - texts_accepted));
  return 0;
}
