/*
 * Converts one font stack's glyph range between structs and protocol buffer bytes. Encoding opens
 * nested messages, the stack inside the file and each glyph inside the stack. Decoding walks the
 * same nesting with one reader function per level. Field numbers are written out on both sides, so
 * a change on one needs the same change on the other.
 */
#include "utility/glyphs/glyph_pbf.h"

#include <exception>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

namespace vek::glyphs {

std::string EncodeGlyphs(const FontStack& stack) {
  std::string out;
  protozero::pbf_writer glyphs(out);
  protozero::pbf_writer fontstack(glyphs, 1);
  fontstack.add_string(1, stack.name);
  fontstack.add_string(2, stack.range);
  for (const Glyph& g : stack.glyphs) {
    // The destructor of this writer fills in the glyph's length, so it must end with each turn of
    // the loop, before the next glyph opens.
    protozero::pbf_writer m(fontstack, 3);
    m.add_uint32(1, g.id);
    if (!g.bitmap.empty()) m.add_bytes(2, g.bitmap);
    m.add_uint32(3, g.width);
    m.add_uint32(4, g.height);
    // Zigzag coding keeps small negatives short: -7 is stored as 13, in one byte. The reader must
    // use get_sint32 to undo it.
    m.add_sint32(5, g.left);
    m.add_sint32(6, g.top);
    m.add_uint32(7, g.advance);
  }
  return out;
}

namespace {

// Absent fields keep the defaults of Glyph, so a glyph written without a bitmap comes back with an
// empty one.
Glyph ReadGlyph(protozero::pbf_reader m) {
  Glyph g;
  while (m.next()) {
    switch (m.tag()) {
      case 1:
        g.id = m.get_uint32();
        break;
      case 2:
        g.bitmap = m.get_string();
        break;
      case 3:
        g.width = m.get_uint32();
        break;
      case 4:
        g.height = m.get_uint32();
        break;
      case 5:
        g.left = m.get_sint32();
        break;
      case 6:
        g.top = m.get_sint32();
        break;
      case 7:
        g.advance = m.get_uint32();
        break;
      default:
        // The value has to be consumed before the next call of next(), so unknown fields are
        // stepped over.
        m.skip();
    }
  }
  return g;
}

FontStack ReadStack(protozero::pbf_reader m) {
  FontStack s;
  while (m.next()) {
    switch (m.tag()) {
      case 1:
        s.name = m.get_string();
        break;
      case 2:
        s.range = m.get_string();
        break;
      case 3:
        s.glyphs.push_back(ReadGlyph(m.get_message()));
        break;
      default:
        m.skip();
    }
  }
  return s;
}

}  // namespace

Result<FontStack> DecodeGlyphs(std::string_view pbf) {
  // protozero reports malformed input with exceptions: they end here.
  try {
    protozero::pbf_reader glyphs(pbf.data(), pbf.size());
    while (glyphs.next()) {
      // Decoding stops at the first stack, so bytes after it are not checked.
      if (glyphs.tag() == 1) return ReadStack(glyphs.get_message());
      glyphs.skip();
    }
  } catch (const std::exception& e) {
    return Error(Code::kInvalidParameter, "the glyph range is malformed",
                 e.what());
  }
  return Error(Code::kInvalidParameter, "the glyph range holds no font stack");
}

}  // namespace vek::glyphs
