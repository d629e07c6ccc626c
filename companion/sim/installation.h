// The simulated installation: anchors at the edge of a 20 x 10 m area of the
// default map, and tags walking smooth closed paths inside it.
//
// Everything is drawn from one std::mt19937_64 seeded with the seed, in a
// fixed order, so the gateway service and the location engine build the
// same installation from the same settings without talking to each other.
// Values that change per message (signal noise) come from Noise, a pure
// function of a per-tag key drawn from the same engine and the message's
// step. Immutable after Build except for anchor positions; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "companion/program.h"

namespace vek::companion::sim {

inline constexpr double kAreaWidth = 20;   // metres, x
inline constexpr double kAreaHeight = 10;  // metres, y
inline constexpr double kAnchorHeight = 2.5;
inline constexpr double kTagHeight = 1.2;
inline constexpr uint32_t kMapId = 1;
// Paths keep this far from the area's edge.
inline constexpr double kPathMargin = 1.0;

struct Vec3 {
  double x = 0, y = 0, z = 0;
  bool operator==(const Vec3&) const = default;
};

double Distance(const Vec3& a, const Vec3& b);

struct Anchor {
  uint64_t id = 0;
  Vec3 pos;
  std::string ip;          // "192.168.1.<101 + index>"
  std::string mac;         // six hex pairs joined by ":", from the id
  float clock_offset = 0;  // a fixed drift, a few parts per million
};

// A circle (even tags) or a 1:2 Lissajous figure (odd tags) around (cx, cy)
// with half-extents (ax, ay), run at `omega` radians per second from `phase`.
struct TagPath {
  bool lissajous = false;
  double cx = 0, cy = 0, ax = 0, ay = 0, omega = 0, phase = 0;
};

struct Tag {
  uint64_t id = 0;
  TagPath path;
  double battery = 1;      // starting charge, 0..1
  uint64_t noise_key = 0;  // the key of Noise for this tag
};

struct Pose {
  Vec3 pos, vel;
};

class Installation {
 public:
  static Installation Build(const companion_program::SimOptions& options);

  const std::vector<Anchor>& anchors() const { return anchors_; }
  const std::vector<Tag>& tags() const { return tags_; }
  const Anchor* FindAnchor(uint64_t id) const;
  const Tag* FindTag(uint64_t id) const;
  // Moves a known anchor (a map parameter placed it); false when unknown.
  bool MoveAnchor(uint64_t id, const Vec3& pos);

  // Where `tag` is `t` seconds into its walk, and its velocity.
  static Pose PoseAt(const Tag& tag, double t);

 private:
  std::vector<Anchor> anchors_;
  std::vector<Tag> tags_;
};

// A uniform number in [0, 1) from (key, step, lane): the same arguments give
// the same number.
double Noise(uint64_t key, uint64_t step, uint32_t lane);

}  // namespace vek::companion::sim
