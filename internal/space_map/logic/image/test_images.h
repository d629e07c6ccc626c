// Encoders for test and benchmark fixtures: pictures written in the PNG and
// JPEG variants an upload may come in, so that the decoders are exercised on
// files made by the tests themselves. Not linked into the program.
#pragma once

#include <cstdint>
#include <string>

#include "internal/space_map/logic/image/picture.h"

namespace vek::space_map::image::fixtures {

enum class PngKind {
  kRgba8,
  kRgb8,
  kGrey8,
  kGreyAlpha8,
  kGrey1,    // one bit per pixel: black below 128, else white
  kPalette,  // up to 256 distinct colours, alpha through tRNS
  kRgba16,   // each sample v written as v * 257
  kRgb16,
  kRgba8Interlaced,  // Adam7
};

// `p` in the given PNG variant; grey variants take the red channel.
std::string WritePng(const Picture& p, PngKind kind);

enum class JpegKind { kRgb, kGrey, kCmyk, kProgressive };

// `p` (alpha dropped) as a JPEG of `quality` (1..100). kCmyk writes the
// channels (255 - r, 255 - g, 255 - b, 0) as an Adobe CMYK file.
std::string WriteJpeg(const Picture& p, int quality, JpegKind kind);

// The start of a PNG file whose header declares width x height 8-bit RGBA
// pixels, followed by a tiny data chunk and the end chunk: a decoder that
// trusts the header would allocate the whole picture.
std::string PngDeclaring(uint32_t width, uint32_t height);

// `png` (as WritePng makes it) whose header declares width x height pixels,
// its CRC mended: the data stays that of the real, smaller picture.
std::string PatchPngSize(const std::string& png, uint32_t width,
                         uint32_t height);
// `jpeg` whose frame header declares width x height pixels.
std::string PatchJpegSize(const std::string& jpeg, uint16_t width,
                          uint16_t height);

// `jpeg` grown to exactly `total` bytes by comment segments after its start
// marker (decoders skip them); `total` must exceed jpeg.size() + 3.
std::string PadJpeg(const std::string& jpeg, size_t total);

// `png` grown to exactly `total` bytes by a private ancillary chunk before
// its end chunk (decoders skip it); `total` must exceed png.size() + 12.
std::string PadPng(const std::string& png, size_t total);

// A picture whose pixel (x, y) is ((x * 7 + y) & 255, (y * 5) & 255,
// (x ^ y) & 255, alpha).
Picture Pattern(int width, int height, uint8_t alpha = 255);

}  // namespace vek::space_map::image::fixtures
