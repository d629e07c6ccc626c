// The glyph range file that the browser's map renderer loads for a font
// stack and a range of 256 code points ("/fonts/{fontstack}/{range}.pbf"):
// a protocol buffer `glyphs { repeated fontstack stacks = 1; }` with
//   fontstack { string name = 1; string range = 2; repeated glyph glyphs = 3; }
//   glyph { uint32 id = 1; bytes bitmap = 2; uint32 width = 3;
//           uint32 height = 4; sint32 left = 5; sint32 top = 6;
//           uint32 advance = 7; }
// A bitmap is the signed distance field of (width + 6) by (height + 6)
// bytes (3 px of buffer on every side); a glyph without ink (a space) has no
// bitmap.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace vek::glyphs {

struct Glyph {
  uint32_t id = 0;     // the code point
  std::string bitmap;  // empty, or (width + 6) * (height + 6) bytes
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0;  // from the pen position to the ink's left edge
  int32_t top = 0;   // the ink's top edge above the baseline, less 24
  uint32_t advance = 0;
  bool operator==(const Glyph&) const = default;
};

struct FontStack {
  std::string name;   // "Open Sans Regular,Arial Unicode MS Regular"
  std::string range;  // "0-255"
  std::vector<Glyph> glyphs;
  bool operator==(const FontStack&) const = default;
};

// The file of one font stack's range.
std::string EncodeGlyphs(const FontStack& stack);

// The first font stack of a range file. kInvalidParameter when the bytes are
// no such message or hold no stack.
Result<FontStack> DecodeGlyphs(std::string_view pbf);

}  // namespace vek::glyphs
