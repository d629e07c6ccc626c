/*
 * Draws characters from a list of fonts as signed distance bitmaps and groups them into fixed-size
 * ranges of code points. Open loads and sizes the faces, Render takes a character from the first
 * face that has it, and Range collects the results for one block. RangesOf works without fonts and
 * finds the block starts for a text's multi-byte characters.
 */
#include "utility/glyphs/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <span>

#include "utility/glyphs/sdf.h"

namespace vek::glyphs {

struct FontSet::Impl {
  FT_Library library = nullptr;
  std::vector<FT_Face> faces;

  ~Impl() {
    // Faces go first: FT_Done_FreeType also destroys the faces of its library, so releasing them
    // afterwards would touch freed memory.
    for (FT_Face f : faces) FT_Done_Face(f);
    if (library) FT_Done_FreeType(library);
  }
};

FontSet::FontSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted where Impl is complete, as unique_ptr needs to delete it. A moved-from set holds null
// and must not render.
FontSet::FontSet(FontSet&&) noexcept = default;
FontSet& FontSet::operator=(FontSet&&) noexcept = default;
FontSet::~FontSet() = default;

Result<FontSet> FontSet::Open(const std::vector<std::string>& paths) {
  auto impl = std::make_unique<Impl>();
  if (FT_Error e = FT_Init_FreeType(&impl->library)) {
    return Error(Code::kOperationFailed, "FreeType cannot start",
                 fmt::format("FT_Init_FreeType: {}", e));
  }
  for (const std::string& p : paths) {
    FT_Face face = nullptr;
    if (FT_Error e = FT_New_Face(impl->library, p.c_str(), 0, &face)) {
      return Error(Code::kNotFound, "a font cannot be opened",
                   fmt::format("{}: FreeType error {}", p, e));
    }
    // Stored before sizing, so that Impl's destructor releases the face if the next step fails.
    impl->faces.push_back(face);
    if (FT_Error e = FT_Set_Pixel_Sizes(face, 0, kGlyphPixels)) {
      return Error(Code::kOperationFailed, "a font cannot be sized",
                   fmt::format("{}: FreeType error {}", p, e));
    }
  }
  return FontSet(std::move(impl));
}

Result<std::optional<Glyph>> FontSet::Render(uint32_t id) const {
  for (FT_Face face : impl_->faces) {
    const FT_UInt index = FT_Get_Char_Index(face, id);
    // Index 0 means the face lacks the character, so the order of the paths sets the priority.
    if (index == 0) continue;
    if (FT_Error e = FT_Load_Glyph(face, index, FT_LOAD_DEFAULT)) {
      return Error(Code::kOperationFailed, "a glyph cannot be loaded",
                   fmt::format("U+{:04X}: FreeType error {}", id, e));
    }
    // The slot belongs to the face and is overwritten by the next load. Although Render is const,
    // one set must therefore not be used from two threads at once.
    FT_GlyphSlot slot = face->glyph;
    if (FT_Error e = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) {
      return Error(Code::kOperationFailed, "a glyph cannot be drawn",
                   fmt::format("U+{:04X}: FreeType error {}", id, e));
    }
    const FT_Bitmap& bm = slot->bitmap;
    Glyph g;
    g.id = id;
    g.width = bm.width;
    g.height = bm.rows;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top - kGlyphPixels;
    // The advance is in 1/64 pixel; adding 32 rounds to the nearest pixel, so 800 (12.5 pixels)
    // gives 13.
    g.advance = static_cast<uint32_t>((slot->advance.x + 32) >> 6);
    if (bm.width > 0 && bm.rows > 0 && bm.pitch > 0) {
      const auto sdf = SignedDistance(
          std::span<const uint8_t>(bm.buffer,
                                   static_cast<size_t>(bm.pitch) * bm.rows),
          static_cast<int>(bm.width), static_cast<int>(bm.rows), bm.pitch,
          SdfParams{.buffer = kGlyphBuffer});
      g.bitmap.assign(sdf.begin(), sdf.end());
    } else {
      // A blank such as a space has no pixels but is still returned, because its advance is needed
      // for layout.
      g.width = 0;
      g.height = 0;
    }
    return std::optional<Glyph>(std::move(g));
  }
  // A character found in no font is not an error; Range just leaves it out.
  return std::optional<Glyph>();
}

Result<FontStack> FontSet::Range(std::string_view name, uint32_t start) const {
  FontStack stack;
  stack.name = name;
  stack.range = RangeName(start);
  for (uint32_t id = start; id < start + kRangeSize; ++id) {
    ASSIGN_OR_RETURN(auto g, Render(id));
    if (g) stack.glyphs.push_back(std::move(*g));
  }
  return stack;
}

std::string RangeName(uint32_t start) {
  return fmt::format("{}-{}", start, start + kRangeSize - 1);
}

std::set<uint32_t> RangesOf(std::string_view text) {
  std::set<uint32_t> ranges;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The continuation bytes of a lead byte; 0 for ASCII and stray bytes.
    const size_t n = (c >> 5) == 6    ? 1
                     : (c >> 4) == 14 ? 2
                     : (c >> 3) == 30 ? 3
                                      : 0;
    bool ok = n > 0 && i + n < text.size();
    // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes it 3 x 64 +
    // 41 = 233.
    uint32_t cp = c & (0x3Fu >> n);
    for (size_t k = 1; ok && k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      ok = (d >> 6) == 2;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if (!ok) {
      // ASCII comes here too and adds no range. After a broken sequence only one byte is skipped,
      // so a valid character right behind it is still found.
      ++i;
      continue;
    }
    ranges.insert(cp / kRangeSize * kRangeSize);
    i += n + 1;
  }
  return ranges;
}

}  // namespace vek::glyphs
