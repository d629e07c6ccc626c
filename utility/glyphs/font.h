// Glyphs drawn with FreeType from font files, as signed distance fields of
// 24 px text with a 3 px buffer (the size the browser's map renderer lays
// text out for).
//
// Not thread-safe: one FontSet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "utility/glyphs/glyph_pbf.h"

namespace vek::glyphs {

inline constexpr int kGlyphPixels = 24;
inline constexpr int kGlyphBuffer = 3;
inline constexpr uint32_t kRangeSize = 256;

class FontSet {
 public:
  // The fonts of `paths` in order; a ".ttc" collection gives its first face.
  // kNotFound when a file cannot be opened as a font (the cause names it).
  static Result<FontSet> Open(const std::vector<std::string>& paths);

  FontSet(FontSet&&) noexcept;
  FontSet& operator=(FontSet&&) noexcept;
  ~FontSet();

  // The glyph of code point `id` from the first font that has it; nullopt
  // when none has it. kOperationFailed when FreeType cannot draw it.
  Result<std::optional<Glyph>> Render(uint32_t id) const;

  // Every glyph the fonts have in [start, start + 256), as the font stack
  // `name` with the range "start-end". `start` is a multiple of 256.
  Result<FontStack> Range(std::string_view name, uint32_t start) const;

 private:
  struct Impl;
  explicit FontSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "start-end" of the range of 256 code points from `start`.
std::string RangeName(uint32_t start);

// The starts of the ranges that hold the characters beyond ASCII of UTF-8
// `text`; a byte that starts no valid sequence is passed over.
std::set<uint32_t> RangesOf(std::string_view text);

}  // namespace vek::glyphs
