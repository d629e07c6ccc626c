// Decoding of uploaded JPEG and PNG files into RGBA pictures, and PNG
// encoding of tiles.
//
// The decoder is chosen by the file's first bytes, never by its name. The
// picture's size is read from the header and checked against the pixel
// budget before the picture is allocated, so a small file declaring a huge
// picture costs nothing. Every failure is code 53 with the decoder's message
// (the client sees which file was refused and why). Thread-safe: each call
// uses state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "internal/space_map/logic/image/picture.h"

namespace vek::space_map::image {

enum class ImageFormat { kUnknown, kPng, kJpeg };

// PNG by the signature 89 50 4E 47 0D 0A 1A 0A, JPEG by FF D8 FF.
ImageFormat SniffFormat(std::string_view bytes);

struct ImageHeader {
  ImageFormat format = ImageFormat::kUnknown;
  int64_t width = 0;
  int64_t height = 0;
};

// What the file's header declares, read without decoding any pixel, so that
// the cost of the picture is known (and refused) before it is paid. Fails
// with code 53 as Decode does for a file that is not a JPEG or PNG picture,
// a refused colour space or a picture over the pixel budget, and with
// "<format> data too short for <w> x <h> pixels" when the compressed data
// cannot hold the declared picture: deflate packs at most about 1032 bytes
// into one, and every 8 x 8 block of a Huffman-coded JPEG takes at least one
// bit, so a small file whose header was enlarged is refused here.
Result<ImageHeader> ReadImageHeader(std::string_view bytes);

// Decodes a PNG (any colour type and bit depth, interlaced or not, palette
// transparency applied) or a baseline or progressive JPEG (greyscale or
// colour; CMYK and YCCK are refused) into 8-bit RGBA; pixels without alpha
// are opaque. EXIF orientation is not applied. The header is checked as
// ReadImageHeader does before the picture is allocated. A JPEG whose data
// ends early or is corrupt (a bad Huffman code, a marker inside the scan
// data) fails rather than coming out partly grey.
Result<Picture> Decode(std::string_view bytes);

// The picture as PNG (8-bit RGBA) with the library's default compression.
// Fails with code 50 when the encoder fails; an empty picture cannot be
// encoded.
Result<std::string> EncodePng(const Picture& picture);

}  // namespace vek::space_map::image
