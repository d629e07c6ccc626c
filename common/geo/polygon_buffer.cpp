/*
 * Converts a Boost polygon into GEOS geometry, grows it there and copies the resulting polygons
 * back into Boost types. Rings are rebuilt point by point in both directions, so the result holds
 * no GEOS memory. Each call creates its context first, and every geometry is created, read and
 * destroyed through that same context. Each step checks for the library's failure value and
 * returns an error naming the step, with the text its error handler last stored.
 */
#include "common/geo/polygon_buffer.h"

#include <geos_c.h>

#include <boost/geometry/algorithms/correct.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/geo/bg_polygon.h"

namespace vek::geo {
namespace {

// One GEOS context with its last error message.
class GeosContext {
 public:
  GeosContext() : handle_(GEOS_init_r()) {
    if (handle_ == nullptr) return;
    // The handler receives this object's address, so the object must stay in place while the
    // handle lives; the deleted copy operations also rule out moves.
    GEOSContext_setErrorMessageHandler_r(handle_, &GeosContext::OnError, this);
    GEOSContext_setNoticeMessageHandler_r(handle_, &GeosContext::OnNotice,
                                          nullptr);
  }
  ~GeosContext() {
    if (handle_ != nullptr) GEOS_finish_r(handle_);
  }
  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;

  GEOSContextHandle_t get() const { return handle_; }
  const std::string& error() const { return error_; }

 private:
  static void OnError(const char* message, void* self) {
    if (message != nullptr) static_cast<GeosContext*>(self)->error_ = message;
  }
  static void OnNotice(const char*, void*) {}

  GEOSContextHandle_t handle_;
  std::string error_;
};

// The deleter carries the context because the reentrant destroy call needs it, so a GeomPtr must
// be gone before its GeosContext is finished.
struct GeomDeleter {
  GEOSContextHandle_t ctx;
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(ctx, g); }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// The step name keeps the cause useful when no message was stored: a null context gives just
// "context: ".
Error GeosFailure(const GeosContext& ctx, const char* step) {
  return Error(Code::kInvalidParameter, "the polygon cannot be buffered",
               std::string(step) + ": " + ctx.error());
}

// A linear ring of the library from `ring` (closed here when its first point
// is not repeated); null on a library failure.
GeomPtr MakeRing(GEOSContextHandle_t ctx, const BgPolygon::ring_type& ring) {
  // The empty test comes first because front() and back() need a point. The comparison is exact,
  // so a last point that is merely close to the first still gets a closing point.
  const bool open = !ring.empty() && (ring.front().x() != ring.back().x() ||
                                      ring.front().y() != ring.back().y());
  const size_t n = ring.size() + (open ? 1 : 0);
  GEOSCoordSequence* seq =
      GEOSCoordSeq_create_r(ctx, static_cast<unsigned>(n), 2);
  if (seq == nullptr) return GeomPtr(nullptr, GeomDeleter{ctx});
  for (size_t i = 0; i < n; ++i) {
    // The index past the end wraps to the first point: an open square of 4 points has n = 5, and i
    // = 4 reads ring[0] again.
    const BgPoint& p = ring[i < ring.size() ? i : 0];
    if (GEOSCoordSeq_setXY_r(ctx, seq, static_cast<unsigned>(i), p.x(),
                             p.y()) == 0) {
      // Until a ring is made from it, the sequence has no owner and must be destroyed by hand.
      GEOSCoordSeq_destroy_r(ctx, seq);
      return GeomPtr(nullptr, GeomDeleter{ctx});
    }
  }
  // The ring takes the sequence, even on failure.
  return GeomPtr(GEOSGeom_createLinearRing_r(ctx, seq), GeomDeleter{ctx});
}

// Reads a ring of the library into `out`; false on a library failure.
bool ReadRing(GEOSContextHandle_t ctx, const GEOSGeometry* ring,
              BgPolygon::ring_type& out) {
  // The sequence still belongs to the ring, so it is read but not destroyed here.
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx, ring);
  unsigned int n = 0;
  if (seq == nullptr || GEOSCoordSeq_getSize_r(ctx, seq, &n) == 0) {
    return false;
  }
  out.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    double x = 0;
    double y = 0;
    if (GEOSCoordSeq_getXY_r(ctx, seq, i, &x, &y) == 0) return false;
    out.emplace_back(x, y);
  }
  return true;
}

// Appends to `out`, which should start empty; on false it may be partly filled. The shell and
// holes are borrowed from `g`, hence plain pointers rather than GeomPtr.
bool ReadPolygon(GEOSContextHandle_t ctx, const GEOSGeometry* g,
                 BgPolygon& out) {
  const GEOSGeometry* shell = GEOSGetExteriorRing_r(ctx, g);
  if (shell == nullptr || !ReadRing(ctx, shell, out.outer())) return false;
  const int holes = GEOSGetNumInteriorRings_r(ctx, g);
  if (holes < 0) return false;
  for (int i = 0; i < holes; ++i) {
    const GEOSGeometry* hole = GEOSGetInteriorRingN_r(ctx, g, i);
    BgPolygon::ring_type r;
    if (hole == nullptr || !ReadRing(ctx, hole, r)) return false;
    out.inners().push_back(std::move(r));
  }
  return true;
}

}  // namespace

Result<BgMultiPolygon> BufferPolygon(const BgPolygon& polygon, double width,
                                     int quadrant_segments) {
  // Without an outline any holes are ignored too, and no context is made.
  if (polygon.outer().empty()) return BgMultiPolygon{};
  GeosContext geos;
  GEOSContextHandle_t ctx = geos.get();
  if (ctx == nullptr) return GeosFailure(geos, "context");

  GeomPtr shell = MakeRing(ctx, polygon.outer());
  if (!shell) return GeosFailure(geos, "outline");
  std::vector<GeomPtr> holes;
  holes.reserve(polygon.inners().size());
  for (const auto& inner : polygon.inners()) {
    holes.push_back(MakeRing(ctx, inner));
    if (!holes.back()) return GeosFailure(geos, "hole");
  }
  // The polygon takes the rings, even on failure.
  std::vector<GEOSGeometry*> raw_holes;
  // Reserving before the releases means push_back cannot throw while released rings have no owner.
  raw_holes.reserve(holes.size());
  for (auto& h : holes) raw_holes.push_back(h.release());
  GeomPtr geometry(
      GEOSGeom_createPolygon_r(ctx, shell.release(), raw_holes.data(),
                               static_cast<unsigned>(raw_holes.size())),
      GeomDeleter{ctx});
  if (!geometry) return GeosFailure(geos, "polygon");
  GeomPtr buffered(GEOSBuffer_r(ctx, geometry.get(), width, quadrant_segments),
                   GeomDeleter{ctx});
  if (!buffered) return GeosFailure(geos, "buffer");

  BgMultiPolygon out;
  // A single polygon counts as one geometry and is its own part 0, so this loop serves both single
  // and multi results. Parts remain owned by `buffered`.
  const int parts = GEOSGetNumGeometries_r(ctx, buffered.get());
  if (parts < 0) return GeosFailure(geos, "parts");
  for (int i = 0; i < parts; ++i) {
    const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, buffered.get(), i);
    if (part == nullptr || GEOSGeomTypeId_r(ctx, part) != GEOS_POLYGON) {
      continue;
    }
    BgPolygon p;
    if (!ReadPolygon(ctx, part, p)) return GeosFailure(geos, "read");
    // An empty polygon reads back as an empty outline and is dropped, so a result that vanishes
    // gives an empty list rather than an error.
    if (!p.outer().empty()) out.push_back(std::move(p));
  }
  // GEOS ring directions need not match what the Boost type expects, so they are fixed once all
  // parts are copied.
  boost::geometry::correct(out);
  return out;
}

}  // namespace vek::geo
