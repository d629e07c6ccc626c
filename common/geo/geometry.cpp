/*
 * Holds small geometry helpers: extents of point lists, envelopes for the quadtree, corner points
 * read from an image's file name, and an image's corners in degrees. Points are lists of numbers
 * of varying length, so each helper settles for itself what a short point means.
 */
#include "common/geo/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

namespace vek::geo {
namespace {

// A missing coordinate reads as 0.
double At(const Point& p, size_t i) { return i < p.size() ? p[i] : 0; }

// The whole part as a number, else 0. A leading "+" is allowed.
double ParsePart(std::string_view s) {
  // std::from_chars does not accept a leading "+", so it is removed here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters void the whole part: "1.5-2" gives 0, not 1.5.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::optional<Extent> CalExtent(const std::vector<Point>& points) {
  Extent e{};
  int used = 0;
  for (const Point& p : points) {
    if (p.size() < 2) continue;
    // The first usable point seeds all four bounds; starting from the zeros would pull the origin
    // into the extent.
    if (used++ == 0) {
      e = {p[0], p[1], p[0], p[1]};
      continue;
    }
    e[0] = std::min(e[0], p[0]);
    e[1] = std::min(e[1], p[1]);
    e[2] = std::max(e[2], p[0]);
    e[3] = std::max(e[3], p[1]);
  }
  // One usable point is not enough, but two equal ones give an extent of zero size.
  if (used < 2) return std::nullopt;
  return e;
}

std::optional<Extent> GetExtent(const Json& properties) {
  if (!properties.is_object()) return std::nullopt;
  auto it = properties.find("local");
  if (it == properties.end()) return std::nullopt;
  return CalExtent(ToFloat64ss(Var(*it).List()));
}

std::vector<Point> ToFloat64ss(const std::vector<Var>& values) {
  std::vector<Point> out;
  out.reserve(values.size());
  for (const Var& v : values) out.push_back(v.Float64s());
  return out;
}

// The order is min x, max x, min y, max y, unlike Extent, which holds both minima first.
quadtree::Envelope ToEnvelope(const Point& a, const Point& b) {
  return quadtree::Envelope{
      std::min(At(a, 0), At(b, 0)), std::max(At(a, 0), At(b, 0)),
      std::min(At(a, 1), At(b, 1)), std::max(At(a, 1), At(b, 1))};
}

std::pair<std::string, std::vector<Point>> ParseBoundsInFileName(
    std::string_view file_name) {
  static const std::regex re(R"((.+?)\(([\d\.\-\+,]+)\)(\.jpg|\.jpeg|\.png))");
  std::string name(file_name);
  // libstdc++'s matcher recurses per character and a long name full of "("
  // can exhaust the stack; no real file name is longer than this.
  if (name.size() > kMaxBoundsFileName) return {name, {}};
  std::smatch m;
  if (!std::regex_search(name, m, re)) return {name, {}};
  std::vector<double> numbers;
  std::string inner = m[2].str();
  size_t start = 0;
  for (;;) {
    size_t comma = inner.find(',', start);
    numbers.push_back(ParsePart(std::string_view(inner).substr(
        start,
        comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<Point> points;
  // One or two numbers left over after the last full triple are dropped.
  for (size_t i = 0; i + 3 <= numbers.size(); i += 3) {
    points.push_back({numbers[i], numbers[i + 1], numbers[i + 2]});
  }
  // Completes a rectangle from three corners: (0,3), (0,0), (4,0) gain (4,3), built from the third
  // point's x and the first one's y and height.
  if (points.size() == 3)
    points.push_back({points[2][0], points[0][1], points[0][2]});
  // Moves the first corner to the end, so the example becomes (0,0), (4,0), (4,3), (0,3).
  if (points.size() == 4) points = {points[1], points[2], points[3], points[0]};
  return {m[1].str() + m[3].str(), std::move(points)};
}

std::array<std::array<double, 2>, 4> CalImageCoordinates(double lng, double lat,
                                                         double width,
                                                         double height) {
  // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees the cosine is 0.5
  // and dx doubles. It grows without bound towards the poles.
  double dx =
      (width * 0.5) / (111110 * std::cos(lat * 3.141592653589793 / 180));
  double dy = ((height * 0.5) / 40007863) * 360;
  // The corners run clockwise from the north-west one.
  return {{{lng - dx, lat + dy},
           {lng + dx, lat + dy},
           {lng + dx, lat - dy},
           {lng - dx, lat - dy}}};
}

}  // namespace vek::geo
