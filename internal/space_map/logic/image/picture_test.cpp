/*
 * These tests pin down how Picture limits its size, crops, draws and reports allocations. Numbered
 * builds pictures whose pixels hold their own coordinates, so a copy shifted by a single pixel
 * shows up as a wrong colour. The crop and draw tests work out each expected pixel from the
 * coordinates alone and compare it with the result.
 */
#include "internal/space_map/logic/image/picture.h"

#include <gtest/gtest.h>

namespace vek::space_map::image {
namespace {

TEST(PictureTest, PixelBudget) {
  // The cases sit on both sides of the limit. For 2^40 x 2^40 the product would be 2^80, which
  // int64_t cannot hold, so the check must refuse it without relying on that product. A negative
  // side gets the same "too large" message.
  const struct {
    int64_t w, h;
    bool ok;
  } cases[] = {
      {0, 0, true},          {1, 1, true},
      {16384, 16384, true},  {kMaxPixels, 1, true},
      {16385, 16384, false}, {kMaxPixels + 1, 1, false},
      {70000, 70000, false}, {int64_t{1} << 40, int64_t{1} << 40, false},
      {-1, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    Status s = CheckPixelBudget(c.w, c.h);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().code, Code::kInvalidParameter);
      EXPECT_EQ(s.error().message,
                fmt::format("image too large: {} x {} pixels", c.w, c.h));
    }
  }
  auto p = Picture::New(70000, 70000);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, Code::kInvalidParameter);
}

// Red is x and green is y, cut to eight bits, so pixels are distinct only while both sides are at
// most 256. The loops must set every pixel, because the picture starts uninitialised.
Picture Numbered(int w, int h) {
  Picture p = MustValue(Picture::NewUninitialised(w, h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.Set(x, y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7, 255});
    }
  }
  return p;
}

TEST(PictureTest, CropKeepsInsideAndClearsOutside) {
  const Picture p = Numbered(10, 6);
  const struct {
    int64_t x, y, w, h;
  } cases[] = {{0, 0, 10, 6}, {2, 1, 3, 4},   {-3, -2, 6, 5},
               {8, 4, 5, 5},  {20, 20, 2, 2}, {-1, -1, 12, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.x << "," << c.y << " " << c.w << "x" << c.h);
    Picture crop = MustValue(p.Crop(c.x, c.y, c.w, c.h));
    ASSERT_EQ(crop.width(), c.w);
    ASSERT_EQ(crop.height(), c.h);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        // For the crop at (-3, -2), pixel (3, 2) is the first to show the source, at its (0, 0).
        const int64_t sx = c.x + x, sy = c.y + y;
        const bool inside = sx >= 0 && sy >= 0 && sx < 10 && sy < 6;
        EXPECT_EQ(crop.At(x, y),
                  inside ? p.At(static_cast<int>(sx), static_cast<int>(sy))
                         : kTransparent)
            << x << "," << y;
      }
    }
  }
}

TEST(PictureTest, DrawReplacesAndClips) {
  Picture dst = MustValue(Picture::New(5, 4, {1, 2, 3, 4}));
  const Picture src = Numbered(3, 3);
  Picture half = MustValue(Picture::New(2, 1, {9, 9, 9, 0}));
  dst.Draw(src, 3, -1);   // only columns 3..4, rows 0..1 land
  dst.Draw(half, -1, 3);  // only (0, 3) lands; transparent replaces too
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      Rgba want{1, 2, 3, 4};
      // Drawing at y = -1 cuts off the source's row 0, so row 0 here shows source row 1.
      if (x >= 3 && y <= 1) want = src.At(x - 3, y + 1);
      if (x == 0 && y == 3) want = {9, 9, 9, 0};
      EXPECT_EQ(dst.At(x, y), want) << x << "," << y;
    }
  }
}

int64_t g_hook_pixels = 0;

TEST(PictureTest, HookSeesEveryAllocationWithinBudgetOnly) {
  SetAllocationHookForTesting(
      [](int64_t w, int64_t h) { g_hook_pixels += w * h; });
  ASSERT_TRUE(Picture::New(30, 20));
  ASSERT_FALSE(Picture::New(kMaxPixels, 2));
  SetAllocationHookForTesting(nullptr);
  // 30 x 20 gives 600. The refused picture adds nothing, so the hook must run after the budget
  // check.
  EXPECT_EQ(g_hook_pixels, 600);
}

}  // namespace
}  // namespace vek::space_map::image
