/*
 * Checks the image codec from outside by writing small pictures to PNG or JPEG with the fixtures,
 * decoding the bytes and comparing pixels, sizes or errors. Good files must come back within a
 * tolerance chosen per format. Bad files are made by cutting, patching or damaging good ones, and
 * must fail with an expected code and message. To show that some refusals cost no memory, two
 * tests install the picture allocation hook, which adds to a shared counter; they reset the
 * counter before each decode and remove the hook straight after it.
 */
#include "internal/space_map/logic/image/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/space_map/logic/image/test_images.h"

namespace vek::space_map::image {
namespace {

using fixtures::JpegKind;
using fixtures::PngKind;

// 16 x 12 pixels in eight colours of varied alpha (palette-friendly).
Picture Swatches() {
  static constexpr Rgba kColours[] = {{0, 0, 0, 255},      {255, 255, 255, 255},
                                      {200, 30, 40, 128},  {10, 220, 90, 0},
                                      {128, 128, 128, 64}, {5, 6, 250, 255},
                                      {250, 200, 10, 200}, {90, 40, 160, 1}};
  Picture p = MustValue(Picture::NewUninitialised(16, 12));
  for (int y = 0; y < 12; ++y) {
    // The colour changes every 4 columns and every 3 rows: pixel (8, 9) takes index 8 / 4 + 9 / 3
    // = 5. The loops write each pixel, which the uninitialised picture requires.
    for (int x = 0; x < 16; ++x) p.Set(x, y, kColours[(x / 4 + y / 3) % 8]);
  }
  return p;
}

// Each kind keeps only part of the source, so the expected pixel is reduced in the same way before
// comparing. Kinds that fall to the default branch, the palette one among them, must give back
// colour and alpha as they were.
TEST(CodecTest, PngVariantsDecodeToRgba8) {
  const Picture src = Swatches();
  const struct {
    PngKind kind;
    const char* name;
  } cases[] = {
      {PngKind::kRgba8, "rgba8"},
      {PngKind::kRgb8, "rgb8"},
      {PngKind::kGrey8, "grey8"},
      {PngKind::kGreyAlpha8, "grey-alpha8"},
      {PngKind::kGrey1, "grey1"},
      {PngKind::kPalette, "palette"},
      {PngKind::kRgba16, "rgba16"},
      {PngKind::kRgb16, "rgb16"},
      {PngKind::kRgba8Interlaced, "interlaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fixtures::WritePng(src, c.kind);
    ASSERT_EQ(SniffFormat(file), ImageFormat::kPng);
    auto got = Decode(file);
    ASSERT_TRUE(got) << got.error().ToString();
    ASSERT_EQ(got->width(), 16);
    ASSERT_EQ(got->height(), 12);
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 16; ++x) {
        Rgba want = src.At(x, y);
        switch (c.kind) {
          case PngKind::kRgb8:
          case PngKind::kRgb16:
            want.a = 255;
            break;
          case PngKind::kGrey8:
            // The grey kinds are compared with the source's red channel, not with a weighted
            // luminance: {200, 30, 40, 128} is expected as 200 in all three colours.
            want = {want.r, want.r, want.r, 255};
            break;
          case PngKind::kGreyAlpha8:
            want = {want.r, want.r, want.r, want.a};
            break;
          case PngKind::kGrey1:
            // One bit per pixel leaves just black and white, split at 128: red 10 becomes 0, while
            // red 128 becomes 255.
            want.r = want.g = want.b = want.r < 128 ? 0 : 255;
            want.a = 255;
            break;
          default:
            break;
        }
        const Rgba g = got->At(x, y);
        // Fully transparent pixels carry no colour through 16-bit alpha.
        const bool colour_counts = !(c.kind == PngKind::kRgba16 && want.a == 0);
        // Only the 16-bit RGBA kind gets slack for rounding; the others must match exactly. Alpha
        // is compared even where the colour is skipped.
        const int tol = c.kind == PngKind::kRgba16 ? 2 : 0;
        if (colour_counts) {
          EXPECT_NEAR(g.r, want.r, tol) << x << "," << y;
          EXPECT_NEAR(g.g, want.g, tol) << x << "," << y;
          EXPECT_NEAR(g.b, want.b, tol) << x << "," << y;
        }
        EXPECT_NEAR(g.a, want.a, tol) << x << "," << y;
      }
    }
  }
}

// 64 x 48 pixels of flat 16 x 16 blocks, which JPEG keeps nearly exact.
Picture Blocks() {
  Picture p = MustValue(Picture::NewUninitialised(64, 48));
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Block numbers run from 0 to 11, so the channels stay within a byte: block 11 gives red
      // 220, green 240 - 165 = 75 and blue 1067 % 256 = 43.
      const int b = x / 16 + (y / 16) * 4;
      p.Set(x, y,
            {static_cast<uint8_t>(b * 20), static_cast<uint8_t>(240 - b * 15),
             static_cast<uint8_t>((b * 97) % 256), 255});
    }
  }
  return p;
}

TEST(CodecTest, JpegVariantsDecodeToOpaqueRgba) {
  const Picture src = Blocks();
  for (JpegKind kind :
       {JpegKind::kRgb, JpegKind::kGrey, JpegKind::kProgressive}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string file = fixtures::WriteJpeg(src, 95, kind);
    ASSERT_EQ(SniffFormat(file), ImageFormat::kJpeg);
    auto got = Decode(file);
    ASSERT_TRUE(got) << got.error().ToString();
    ASSERT_EQ(got->width(), 64);
    ASSERT_EQ(got->height(), 48);
    // Samples one pixel near the centre of each 16 x 16 block, at 8, 24, 40 and so on, away from
    // the edges where JPEG's losses and chroma subsampling would blur neighbouring colours
    // together.
    for (int y = 8; y < 48; y += 16) {
      for (int x = 8; x < 64; x += 16) {
        const Rgba want = src.At(x, y);
        const Rgba g = got->At(x, y);
        if (kind == JpegKind::kGrey) {
          EXPECT_NEAR(g.r, want.r, 4);
          // A grey JPEG has a single channel, so the three colours must be identical whatever the
          // loss was.
          EXPECT_EQ(g.g, g.r);
          EXPECT_EQ(g.b, g.r);
        } else {
          EXPECT_NEAR(g.r, want.r, 6) << x << "," << y;
          EXPECT_NEAR(g.g, want.g, 6) << x << "," << y;
          EXPECT_NEAR(g.b, want.b, 6) << x << "," << y;
        }
        EXPECT_EQ(g.a, 255);
      }
    }
  }
}

// Counts pixels, not bytes. It lives at namespace scope because the hook is a plain function
// pointer, so the lambda given to it cannot capture a local.
int64_t g_allocated = 0;

// Every refused file fails with code 53 and the decoder's reason, and the
// ones whose header declares a huge picture never reach the allocation.
TEST(CodecTest, BadFilesFailWithoutAllocating) {
  const std::string jpeg = fixtures::WriteJpeg(Blocks(), 90, JpegKind::kRgb);
  const std::string png = fixtures::WritePng(Swatches(), PngKind::kRgba8);
  // A JPEG whose frame header claims 60000 x 60000 pixels.
  std::string huge_jpeg = jpeg;
  // FF C0 starts a baseline frame header. The search begins at 2 to step over the start-of-image
  // marker.
  const size_t sof = huge_jpeg.find("\xff\xc0", 2);
  ASSERT_NE(sof, std::string::npos);
  // After the marker (2 bytes), the length (2) and the precision (1) come the height at +5 and the
  // width at +7, both big-endian. EA 60 is 60000.
  for (size_t i : {sof + 5, sof + 7}) {
    huge_jpeg[i] = static_cast<char>(0xea), huge_jpeg[i + 1] = 0x60;
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // prefix
  } cases[] = {
      {"text named .png", "just some text\n",
       "invalid image: not a JPEG or PNG file"},
      {"empty", "", "invalid image: not a JPEG or PNG file"},
      {"jpeg cut in its data", jpeg.substr(0, jpeg.size() * 2 / 3),
       "invalid JPEG image: "},
      {"jpeg cut in its header", jpeg.substr(0, 40), "invalid JPEG image: "},
      {"cmyk jpeg", fixtures::WriteJpeg(Blocks(), 90, JpegKind::kCmyk),
       "invalid JPEG image: CMYK colour space not supported"},
      {"png cut in its data", png.substr(0, png.size() - 30),
       "invalid PNG image: "},
      {"png signature only", png.substr(0, 8), "invalid PNG image: "},
      {"png declaring 70000 x 70000", fixtures::PngDeclaring(70000, 70000),
       "image too large: 70000 x 70000 pixels"},
      {"jpeg declaring 60000 x 60000", huge_jpeg,
       "image too large: 60000 x 60000 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_allocated = 0;
    SetAllocationHookForTesting(
        [](int64_t w, int64_t h) { g_allocated += w * h; });
    auto got = Decode(c.bytes);
    // The hook is removed before the assertions, since a failing ASSERT leaves the test at once
    // and would otherwise keep it installed for later tests.
    SetAllocationHookForTesting(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kInvalidParameter);
    EXPECT_TRUE(got.error().message.starts_with(c.message))
        << got.error().message;
    // Zero allocation is demanded only of the oversized, text and CMYK cases; the letter 't' picks
    // out the text one. A file cut in its data can have a sound header, so its picture may already
    // exist when decoding fails.
    if (c.message.starts_with("image too large") || c.name[0] == 't' ||
        std::string_view(c.name) == "cmyk jpeg") {
      EXPECT_EQ(g_allocated, 0);
    }
  }
}

// A small file whose header was enlarged to a size inside the pixel budget
// is refused from the header alone: nothing is allocated and nothing decoded.
TEST(CodecTest, EnlargedHeadersAreRefusedBeforeDecoding) {
  const std::string png = fixtures::WritePng(Swatches(), PngKind::kRgba8);
  const std::string jpeg = fixtures::WriteJpeg(Blocks(), 90, JpegKind::kRgb);
  const std::string progressive =
      fixtures::WriteJpeg(Blocks(), 90, JpegKind::kProgressive);
  // The sizes must pass the pixel budget, or the wrong check would refuse them: 16384 x 16384 is
  // exactly 2^28, the largest count allowed. Its 2^30 bytes of RGBA would need about a million
  // bytes of deflate data, and 16000 x 16000 has 4,000,000 blocks, at least 500,000 bytes at one
  // bit each.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"png 16384 x 16384", fixtures::PatchPngSize(png, 16384, 16384),
       "PNG data too short for 16384 x 16384 pixels"},
      {"jpeg 16000 x 16000", fixtures::PatchJpegSize(jpeg, 16000, 16000),
       "JPEG data too short for 16000 x 16000 pixels"},
      {"progressive jpeg 16000 x 16000",
       fixtures::PatchJpegSize(progressive, 16000, 16000),
       "JPEG data too short for 16000 x 16000 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = ReadImageHeader(c.bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().code, Code::kInvalidParameter);
    EXPECT_EQ(header.error().message, c.message);
    g_allocated = 0;
    SetAllocationHookForTesting(
        [](int64_t w, int64_t h) { g_allocated += w * h; });
    auto got = Decode(c.bytes);
    SetAllocationHookForTesting(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(g_allocated, 0);
  }
  // The untouched files read as what they are.
  for (const std::string& file : {png, jpeg, progressive}) {
    auto header = ReadImageHeader(file);
    ASSERT_TRUE(header) << header.error().ToString();
    // Comparing contents tells which source made the file: Swatches is 16 x 12, Blocks is 64 x 48.
    EXPECT_EQ(header->width, file == png ? 16 : 64);
    EXPECT_EQ(header->height, file == png ? 12 : 48);
  }
}

// Damaged scan data fails the decoding instead of coming out partly grey.
TEST(CodecTest, CorruptScanDataFails) {
  const std::string jpeg =
      fixtures::WriteJpeg(fixtures::Pattern(256, 256), 90, JpegKind::kRgb);
  const size_t scan = jpeg.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  // Halfway between the scan marker and the end of the file, so the end-of-image marker written
  // there falls well inside the entropy-coded data. Two bytes replace two, leaving the length
  // unchanged.
  const size_t middle = scan + (jpeg.size() - scan) / 2;
  std::string marker_inside = jpeg;
  marker_inside.replace(middle, 2, "\xff\xd9");
  const std::string png =
      fixtures::WritePng(fixtures::Pattern(64, 64), PngKind::kRgba8);
  std::string png_flipped = png;
  // The offset counts from the chunk's type name, so this lies 36 bytes into its data. The XOR is
  // sure to change the byte, and the chunk's stored CRC then no longer matches.
  png_flipped[png.find("IDAT") + 40] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // prefix
  } cases[] = {
      {"jpeg with a marker inside its scan", marker_inside,
       "invalid JPEG image: "},
      {"png with a damaged data chunk", png_flipped, "invalid PNG image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header must still read well, which proves that the failure below comes from the pixel
    // data.
    ASSERT_TRUE(ReadImageHeader(c.bytes));
    auto got = Decode(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Code::kInvalidParameter);
    EXPECT_TRUE(got.error().message.starts_with(c.message))
        << got.error().message;
  }
}

TEST(CodecTest, EncodePngRoundTripsExactly) {
  const Picture src = fixtures::Pattern(37, 21, 77);
  auto file = EncodePng(src);
  ASSERT_TRUE(file) << file.error().ToString();
  auto back = Decode(*file);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width(), 37);
  ASSERT_EQ(back->height(), 21);
  // The equal sizes asserted above keep this three-iterator comparison from reading past the end
  // of the decoded pixels.
  EXPECT_TRUE(std::equal(src.Bytes().begin(), src.Bytes().end(),
                         back->Bytes().begin()));

  auto empty = EncodePng(Picture());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::kInternalError);
}

}  // namespace
}  // namespace vek::space_map::image
