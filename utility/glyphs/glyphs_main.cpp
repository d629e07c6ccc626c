// Writes the glyph ranges of the console's public tree at build time:
//   vek_glyphs --out DIR --stack NAME... --font FILE... [--range START...]
//              [--cover FILE...]
// For every stack NAME it writes DIR/NAME/<start>-<end>.pbf for each range
// START (a multiple of 256) and for each range that holds a character of a
// --cover file (UTF-8 text: the sources whose texts the console shows), the
// glyphs drawn from the first --font that has them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "utility/glyphs/font.h"

namespace {

namespace fs = std::filesystem;
using vek::glyphs::kRangeSize;

struct Args {
  std::string out;
  std::vector<std::string> stacks, fonts, covers;
  std::set<uint32_t> ranges;
};

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--out") {
      a.out = v;
    } else if (k == "--stack") {
      a.stacks.push_back(v);
    } else if (k == "--font") {
      a.fonts.push_back(v);
    } else if (k == "--cover") {
      a.covers.push_back(v);
    } else if (k == "--range") {
      char* end = nullptr;
      const unsigned long start = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end || start % kRangeSize || start > 0xFFFF00) {
        return false;
      }
      a.ranges.insert(static_cast<uint32_t>(start));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !a.out.empty() && !a.stacks.empty() &&
         !a.fonts.empty();
}

bool WriteFile(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: vek_glyphs --out DIR --stack NAME... --font FILE... "
                 "[--range START...] [--cover FILE...]\n");
    return 2;
  }
  for (const std::string& c : a.covers) {
    std::string text;
    if (!ReadFile(c, text)) {
      std::fprintf(stderr, "vek_glyphs: cannot read %s\n", c.c_str());
      return 1;
    }
    a.ranges.merge(vek::glyphs::RangesOf(text));
  }
  auto fonts = vek::glyphs::FontSet::Open(a.fonts);
  if (!fonts) {
    std::fprintf(stderr, "vek_glyphs: %s\n", fonts.error().ToString().c_str());
    return 1;
  }
  std::error_code ec;
  for (const std::string& stack : a.stacks) {
    const fs::path dir = fs::path(a.out) / stack;
    fs::create_directories(dir, ec);
    for (uint32_t start : a.ranges) {
      auto range = fonts->Range(stack, start);
      if (!range) {
        std::fprintf(stderr, "vek_glyphs: %s\n",
                     range.error().ToString().c_str());
        return 1;
      }
      const fs::path file = dir / (range->range + ".pbf");
      if (!WriteFile(file, vek::glyphs::EncodeGlyphs(*range))) {
        std::fprintf(stderr, "vek_glyphs: cannot write %s\n", file.c_str());
        return 1;
      }
    }
  }
  return 0;
}
