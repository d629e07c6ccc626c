/*
 * Checks Resize against results that follow from the filter's definition, so no reference image is
 * stored. Sources are built in memory, resized, and read back pixel by pixel or as raw bytes. The
 * result is asserted before it is dereferenced, because a failed Result holds no picture.
 */
#include "internal/space_map/logic/image/resample.h"

#include <gtest/gtest.h>

#include "internal/space_map/logic/image/test_images.h"

namespace vek::space_map::image {
namespace {

// Normalised weights sum to 1 even where taps are dropped, so a constant must come back exactly.
// The translucent colour also needs the premultiplied values to keep their fractions: 77 * 120 /
// 255 is 36.24, and a rounded 36 would come back as 76.5.
TEST(ResampleTest, ConstantPictureStaysConstant) {
  const Rgba colours[] = {{200, 100, 50, 255}, {13, 240, 77, 120}};
  const struct {
    int w, h, to_w, to_h;
  } sizes[] = {{40, 30, 20, 15}, {40, 30, 17, 9},  {40, 30, 97, 61},
               {7, 5, 1, 1},     {40, 30, 40, 11}, {1, 1, 5, 3}};
  for (const Rgba& colour : colours) {
    for (const auto& s : sizes) {
      SCOPED_TRACE(testing::Message()
                   << s.w << "x" << s.h << " -> " << s.to_w << "x" << s.to_h);
      const Picture src = MustValue(Picture::New(s.w, s.h, colour));
      auto out = Resize(src, s.to_w, s.to_h);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->width(), s.to_w);
      ASSERT_EQ(out->height(), s.to_h);
      for (int y = 0; y < s.to_h; ++y) {
        for (int x = 0; x < s.to_w; ++x) {
          ASSERT_EQ(out->At(x, y), colour) << x << "," << y;
        }
      }
    }
  }
}

// At equal sizes output i samples exactly source i, where the kernel is 1, and it is 0 at the
// other whole distances.
TEST(ResampleTest, SameSizeKeepsEveryPixel) {
  const Picture src = fixtures::Pattern(33, 70, 255);
  auto out = Resize(src, 33, 70);
  ASSERT_TRUE(out);
  EXPECT_TRUE(
      std::equal(src.Bytes().begin(), src.Bytes().end(), out->Bytes().begin()));
}

TEST(ResampleTest, HalvedCheckerboardIsMidGrey) {
  // Tall enough to span several row bands.
  Picture src = MustValue(Picture::NewUninitialised(64, 300));
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      src.Set(x, y, {v, v, v, 255});
    }
  }
  auto out = Resize(src, 32, 150);
  ASSERT_TRUE(out);
  // Within the kernel's reach of the border (3 output pixels) the dropped
  // taps leave the alternation unbalanced; everywhere else it averages out.
  for (int y = 3; y < 147; ++y) {
    // Output 3 samples position 6.5 and the stretched kernel reaches 6 pixels, so its taps start
    // at 0.5, inside the source; output 2 would already lose one.
    for (int x = 3; x < 29; ++x) {
      const Rgba c = out->At(x, y);
      ASSERT_NEAR(c.r, 127.5, 2) << x << "," << y;
      ASSERT_EQ(c.g, c.r);
      ASSERT_EQ(c.b, c.r);
      ASSERT_EQ(c.a, 255);
    }
  }
}

// Opaque white beside transparent black: filtering straight colours would
// blend the black into the edge; premultiplied filtering keeps it white
// and only the alpha falls off.
TEST(ResampleTest, EdgeToTransparentIsNotDarkened) {
  Picture src = MustValue(Picture::New(60, 20));
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) src.Set(x, y, {255, 255, 255, 255});
  }
  // An exact halving, an uneven shrink and an enlargement place the edge differently between the
  // samples.
  for (auto [w, h] : {std::pair{30, 10}, std::pair{23, 7}, std::pair{90, 30}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    auto out = Resize(src, w, h);
    ASSERT_TRUE(out);
    int partial = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Rgba c = out->At(x, y);
        if (c.a == 0) {
          EXPECT_EQ(c, kTransparent);
          continue;
        }
        // Without partly transparent pixels the colour checks would also pass for a plain
        // nearest-pixel copy.
        partial += c.a < 250;
        EXPECT_EQ(c.r, 255) << x << "," << y;
        EXPECT_EQ(c.g, 255);
        EXPECT_EQ(c.b, 255);
      }
    }
    EXPECT_GT(partial, 0);  // the edge is really filtered
  }
}

TEST(ResampleTest, RefusedTargets) {
  const Picture src = fixtures::Pattern(4, 4);
  // 70000 * 70000 is 4.9e9, more than 32 bits hold.
  const struct {
    int64_t w, h;
    const char* message;
  } cases[] = {
      {0, 3, "invalid resize target: 0 x 3 pixels from 4 x 4"},
      {3, -1, "invalid resize target: 3 x -1 pixels from 4 x 4"},
      {70000, 70000, "image too large: 70000 x 70000 pixels"},
  };
  for (const auto& c : cases) {
    auto out = Resize(src, c.w, c.h);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, Code::kInvalidParameter);
    EXPECT_EQ(out.error().message, c.message);
  }
  auto from_empty = Resize(Picture(), 2, 2);
  ASSERT_FALSE(from_empty);
  EXPECT_EQ(from_empty.error().code, Code::kInvalidParameter);
}

}  // namespace
}  // namespace vek::space_map::image
