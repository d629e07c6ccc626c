// The stages that spread their work over the processors (resize bands, warp
// columns, tile encoding) under ThreadSanitizer.
#include <gtest/gtest.h>

#include "internal/space_map/logic/image/pyramid.h"
#include "internal/space_map/logic/image/resample.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/image/warp.h"

namespace vek::space_map::image {
namespace {

bool Same(const Picture& a, const Picture& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin());
}

// Invariant: the workers write disjoint parts of the output, so repeated
// runs give the same bytes and no access races.
TEST(ImageConcurrencyTest, ParallelStagesAreRaceFreeAndRepeatable) {
  const Picture src = fixtures::Pattern(300, 700, 180);
  const Picture a = MustValue(Resize(src, 170, 333));
  const Picture b = MustValue(Resize(src, 170, 333));
  EXPECT_TRUE(Same(a, b));

  const Corners turned{{0, 1}, {1, 1.5}, {1.5, 0.5}, {0.5, 0}};
  auto w1 = translateImg(MustValue(src.Clone()), turned);
  auto w2 = translateImg(MustValue(src.Clone()), turned);
  ASSERT_TRUE(w1 && w2);
  EXPECT_TRUE(Same(w1->picture, w2->picture));

  const auto cut = [] {
    RasterImage r;
    r.image = fixtures::Pattern(3 * kTileSize, 2 * kTileSize);
    r.MaxZoom = r.Zoom = 16;
    r.MinZoom = 15;
    r.MinX = 7, r.MaxX = 9, r.MinY = 3, r.MaxY = 4;
    return MustValue(splitRasterImage(std::move(r)));
  };
  const auto t1 = cut(), t2 = cut();
  EXPECT_EQ(t1.size(), 6u + 4u + 4u + 2u);  // zooms 16, 15, 14, 13
  EXPECT_EQ(t1, t2);
}

}  // namespace
}  // namespace vek::space_map::image
