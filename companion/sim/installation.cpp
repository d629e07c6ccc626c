/*
 * Builds the made-up site from a seed and computes where its tags are at a given time. Build draws
 * ids, drifts, paths, charges and noise keys from one engine, so each draw shifts all that follow,
 * and adding, dropping or reordering one changes the site for a given seed. After that nothing is
 * random: PoseAt works from the stored path and the time alone, and Noise hashes its arguments.
 */
#include "companion/sim/installation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>

namespace vek::companion::sim {
namespace {

constexpr uint64_t k48Bits = (uint64_t{1} << 48) - 1;

double Uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A 48-bit id (a 12-digit uid) not zero and not taken yet.
uint64_t NewId(std::mt19937_64& rng, std::set<uint64_t>& taken) {
  for (;;) {
    uint64_t id = rng() & k48Bits;
    // insert reports false for an id already in the set, and the loop then draws again. Anchors
    // and tags share one set, so their ids never clash.
    if (id != 0 && taken.insert(id).second) return id;
  }
}

std::string MacOf(uint64_t id) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                     (id >> 40) & 0xff, (id >> 32) & 0xff, (id >> 24) & 0xff,
                     (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
}

// The corners first, then points spread evenly along the rest of the edge.
Vec3 AnchorPlace(int index, int count) {
  static constexpr double kCorners[4][2] = {
      {0, 0}, {kAreaWidth, 0}, {kAreaWidth, kAreaHeight}, {0, kAreaHeight}};
  // With four anchors or fewer this branch takes every index, so the division by count - 4 below
  // is never reached with 0.
  if (index < 4) {
    return {kCorners[index][0], kCorners[index][1], kAnchorHeight};
  }
  const double perimeter = 2 * (kAreaWidth + kAreaHeight);
  // Walks s along the edge from the origin, taking off one side at a time. With 6 anchors the
  // perimeter is 60: index 4 gives s = 15, so (15, 0); index 5 gives s = 45, less 20 and 10 is 15,
  // so (5, 10).
  double s = perimeter * (index - 4 + 0.5) / (count - 4);
  if (s < kAreaWidth) return {s, 0, kAnchorHeight};
  s -= kAreaWidth;
  if (s < kAreaHeight) return {kAreaWidth, s, kAnchorHeight};
  s -= kAreaHeight;
  if (s < kAreaWidth) return {kAreaWidth - s, kAreaHeight, kAnchorHeight};
  s -= kAreaWidth;
  return {0, kAreaHeight - s, kAnchorHeight};
}

TagPath NewPath(std::mt19937_64& rng, bool lissajous) {
  TagPath p;
  p.lissajous = lissajous;
  const double speed = Uniform(rng, 0.8, 1.2);
  if (lissajous) {
    // For ax = 4, ay = 1.5 and speed 1 the bound is hypot(4, 3) = 5, so omega = 1 / (0.8 * 5) =
    // 0.25.
    p.ax = Uniform(rng, 3, 8);
    p.ay = Uniform(rng, 1.5, 3.5);
    // The mean speed of the figure is about 0.8 of this bound.
    p.omega = speed / (0.8 * std::hypot(p.ax, 2 * p.ay));
  } else {
    p.ax = p.ay = Uniform(rng, 1.5, 3.5);
    p.omega = speed / p.ax;
  }
  // The centre is drawn so that the whole figure stays inside the margin. The widest figure, ax =
  // 8, leaves 9 to 11; half-extents above 9 in x or 4 in y would turn the range around.
  p.cx = Uniform(rng, kPathMargin + p.ax, kAreaWidth - kPathMargin - p.ax);
  p.cy = Uniform(rng, kPathMargin + p.ay, kAreaHeight - kPathMargin - p.ay);
  p.phase = Uniform(rng, 0, 2 * std::numbers::pi);
  return p;
}

}  // namespace

double Distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

Installation Installation::Build(const companion_program::SimOptions& o) {
  std::mt19937_64 rng(o.seed);
  std::set<uint64_t> taken;
  Installation inst;
  for (int i = 0; i < o.anchors; ++i) {
    Anchor a;
    a.id = NewId(rng, taken);
    a.pos = AnchorPlace(i, o.anchors);
    a.ip = fmt::format("192.168.1.{}", 101 + i);
    a.mac = MacOf(a.id);
    a.clock_offset = static_cast<float>(Uniform(rng, -5e-6, 5e-6));
    inst.anchors_.push_back(std::move(a));
  }
  for (int i = 0; i < o.tags; ++i) {
    Tag t;
    t.id = NewId(rng, taken);
    t.path = NewPath(rng, i % 2 == 1);
    t.battery = Uniform(rng, 0.6, 1.0);
    t.noise_key = rng();
    inst.tags_.push_back(t);
  }
  return inst;
}

// The pointer leads into this installation's own vector. MoveAnchor changes the position in place,
// so a pointer obtained earlier sees the new one.
const Anchor* Installation::FindAnchor(uint64_t id) const {
  for (const auto& a : anchors_)
    if (a.id == id) return &a;
  return nullptr;
}

const Tag* Installation::FindTag(uint64_t id) const {
  for (const auto& t : tags_)
    if (t.id == id) return &t;
  return nullptr;
}

bool Installation::MoveAnchor(uint64_t id, const Vec3& pos) {
  for (auto& a : anchors_) {
    if (a.id == id) {
      a.pos = pos;
      return true;
    }
  }
  return false;
}

Pose Installation::PoseAt(const Tag& tag, double t) {
  const TagPath& p = tag.path;
  const double th = p.omega * t + p.phase;
  Pose out;
  if (p.lissajous) {
    out.pos = {p.cx + p.ax * std::sin(th), p.cy + p.ay * std::sin(2 * th),
               kTagHeight};
    // The derivative of the position above; the factor 2 comes from sin(2 * th). Change both
    // together.
    out.vel = {p.ax * p.omega * std::cos(th),
               2 * p.ay * p.omega * std::cos(2 * th), 0};
  } else {
    out.pos = {p.cx + p.ax * std::cos(th), p.cy + p.ay * std::sin(th),
               kTagHeight};
    out.vel = {-p.ax * p.omega * std::sin(th), p.ay * p.omega * std::cos(th),
               0};
  }
  return out;
}

double Noise(uint64_t key, uint64_t step, uint32_t lane) {
  // splitmix64 of the three inputs.
  uint64_t z = key + 0x9E3779B97F4A7C15ull * (step + 1) +
               0xBF58476D1CE4E5B9ull * (uint64_t{lane} + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace vek::companion::sim
