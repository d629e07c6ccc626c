// The glyph ranges as the map renderer reads them: fields whose outline sits
// where the coverage changes, range files that decode to what was written,
// and glyphs drawn from the Debian fonts the build uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utility/glyphs/font.h"
#include "utility/glyphs/glyph_pbf.h"
#include "utility/glyphs/sdf.h"

namespace vek::glyphs {
namespace {

TEST(SdfTest, OutlineAtTheCoverageEdgeAndFallingOutwards) {
  // A 10 by 10 square, full, inside a 2 px empty margin of the input.
  const int w = 14, h = 14;
  std::vector<uint8_t> cover(w * h, 0);
  for (int y = 2; y < 12; ++y) {
    for (int x = 2; x < 12; ++x) cover[y * w + x] = 255;
  }
  const auto f = SignedDistance(cover, w, h, w);
  const int fw = w + 6;
  ASSERT_EQ(f.size(), static_cast<size_t>(fw * (h + 6)));
  const auto at = [&](int x, int y) { return int{f[(y + 3) * fw + (x + 3)]}; };
  // Centre: 5 px inside, 191 + 5 * 255 / 8 clamps at 255.
  EXPECT_EQ(at(7, 7), 255);
  // The first row inside and the first outside straddle the outline value.
  EXPECT_GT(at(7, 2), 191);
  EXPECT_LT(at(7, 1), 191);
  // One more pixel out costs about 255 / 8.
  EXPECT_NEAR(at(7, 1) - at(7, 0), 32, 1);
  // The buffer's corner is more than 8 px from the ink: nothing.
  EXPECT_EQ(f[0], 0);
  // A row pitch wider than the row is honoured: the same square read from a
  // padded copy gives the same field.
  std::vector<uint8_t> padded(w * 2 * h, 7);
  for (int y = 0; y < h; ++y) std::copy_n(&cover[y * w], w, &padded[y * w * 2]);
  EXPECT_EQ(SignedDistance(padded, w, h, w * 2), f);
}

TEST(GlyphPbfTest, RangeFileRoundTrip) {
  // {id, bitmap, width, height, left, top, advance}: a space without ink
  // and a glyph of 2 x 3 px.
  const FontStack s{"Open Sans Regular,Arial Unicode MS Regular",
                    "0-255",
                    {Glyph{32, "", 0, 0, 0, 0, 8},
                     Glyph{65, std::string(8 * 9, '\x80'), 2, 3, -1, -7, 15}}};
  const std::string pbf = EncodeGlyphs(s);
  auto back = DecodeGlyphs(pbf);
  ASSERT_TRUE(back) << back.error().ToString();
  EXPECT_EQ(*back, s);

  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {{"empty", ""},
             {"a truncated stack", pbf.substr(0, pbf.size() - 3)},
             {"a wire type that does not exist", "\x0f\x01"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = DecodeGlyphs(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
  }
}

TEST(FontSetTest, GlyphsFromTheFontsInOrder) {
  auto fonts = FontSet::Open({VEK_GLYPH_FONT, VEK_GLYPH_CJK_FONT});
  ASSERT_TRUE(fonts) << fonts.error().ToString();
  const struct {
    uint32_t id;
    bool ink;
  } cases[] = {{'A', true},  {'g', true},    {0x00E9, true},   // é
               {' ', false}, {0x57FA, true}, {0x7AD9, true}};  // 基站
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto g = fonts->Render(c.id);
    ASSERT_TRUE(g) << g.error().ToString();
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ((*g)->id, c.id);
    EXPECT_GT((*g)->advance, 0u);
    if (!c.ink) {
      EXPECT_TRUE((*g)->bitmap.empty());
      continue;
    }
    EXPECT_GT((*g)->width, 0u);
    EXPECT_LE((*g)->height, 30u);
    ASSERT_EQ((*g)->bitmap.size(), ((*g)->width + 2 * kGlyphBuffer) *
                                       ((*g)->height + 2 * kGlyphBuffer));
    EXPECT_TRUE(std::ranges::any_of(
        (*g)->bitmap, [](char v) { return static_cast<uint8_t>(v) > 191; }));
  }
  // A 24 px capital stands about 17 px above the baseline.
  auto a = fonts->Render('A');
  EXPECT_NEAR((*a)->top + kGlyphPixels, 17, 2);
  // The Chinese font is the second: without it the ideograph is missing.
  auto latin = FontSet::Open({VEK_GLYPH_FONT});
  ASSERT_TRUE(latin);
  auto none = latin->Render(0x57FA);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(FontSetTest, ARangeFileHoldsTheRangesGlyphs) {
  auto fonts = FontSet::Open({VEK_GLYPH_FONT});
  ASSERT_TRUE(fonts);
  auto range = fonts->Range("Stack", 0);
  ASSERT_TRUE(range);
  auto back = DecodeGlyphs(EncodeGlyphs(*range));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Stack");
  EXPECT_EQ(back->range, "0-255");
  const auto& gs = back->glyphs;
  ASSERT_GE(gs.size(), 190u);  // printable ASCII and Latin-1
  EXPECT_TRUE(
      std::ranges::all_of(gs, [](const Glyph& g) { return g.id < 256; }));
  const auto a = std::ranges::find(gs, 65u, &Glyph::id);
  ASSERT_NE(a, gs.end());
  EXPECT_EQ(a->bitmap.size(), (a->width + 6) * (a->height + 6));
  EXPECT_EQ(RangeName(19968), "19968-20223");
}

TEST(FontSetTest, AMissingFontIsNotFound) {
  auto r = FontSet::Open({"/nonexistent/font.ttf"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kNotFound);
}

TEST(RangesOfTest, RangesOfTheCharactersBeyondAscii) {
  const struct {
    const char* text;
    std::set<uint32_t> want;
  } cases[] = {
      {"Anchor 1", {}},
      {"caf\xc3\xa9", {0}},                          // é
      {"\xe2\x80\x93", {8192}},                      // en dash
      {"\xe5\x9f\xba\xe7\xab\x99", {22272, 31232}},  // 基站
      {"\xf0\x9f\x98\x80", {128512}},                // an emoji
      {"\xe5\x9f", {}},                              // cut short
      {"\x80\xff x", {}},                            // stray bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RangesOf(c.text), c.want);
  }
}

}  // namespace
}  // namespace vek::glyphs
