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

#include <string>
#include <string_view>

#include "common/core/error.h"
#include "internal/space_map/logic/image/picture.h"

namespace vek::space_map::image {

enum class ImageFormat { kUnknown, kPng, kJpeg };

// PNG by the signature 89 50 4E 47 0D 0A 1A 0A, JPEG by FF D8 FF.
ImageFormat SniffFormat(std::string_view bytes);

// Decodes a PNG (any colour type and bit depth, interlaced or not, palette
// transparency applied) or a baseline or progressive JPEG (greyscale or
// colour; CMYK and YCCK are refused) into 8-bit RGBA; pixels without alpha
// are opaque. EXIF orientation is not applied. A JPEG whose data ends early
// fails rather than coming out partly grey.
Result<Picture> Decode(std::string_view bytes);

// The picture as PNG (8-bit RGBA) with the library's default compression.
// Fails with code 50 when the encoder fails; an empty picture cannot be
// encoded.
Result<std::string> EncodePng(const Picture& picture);

}  // namespace vek::space_map::image
