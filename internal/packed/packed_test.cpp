// The embedded packs reach the resource tree with the paths the web server
// and the start-up read.
#include "internal/packed/packed.h"

#include <gtest/gtest.h>

#include <string>

#include "common/resource/resource_tree.h"

namespace vek::packed {
namespace {

TEST(PackedTest, AllPacksAreAdded) {
  resource::ResetForTest();
  ASSERT_TRUE(AddAll());
  for (const char* p :
       {"manifest/config/config.yaml", "resource/public/index.html",
        "resource/public/halcyra_logo.png", "resource/public/vek_logo.png",
        "resource/public/static/js/app.js",
        "resource/public/static/css/app.css",
        "resource/public/static/js/maplibre-gl-worker.mjs",
        "resource/public/fonts/Open Sans Regular,Arial Unicode MS "
        "Regular/0-255.pbf",
        "resource/public/fonts/Open Sans Regular,Arial Unicode MS "
        "Regular/256-511.pbf",
        "resource/public/fonts/Open Sans Regular,Arial Unicode MS "
        "Regular/65024-65279.pbf",
        "resource/public/fonts/Open Sans Regular,Arial Unicode MS "
        "Regular/65280-65535.pbf"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(resource::Exists(p));
  }
  EXPECT_EQ(resource::List("resource/public/static/png").size(), 4u);
  // The glyph ranges are drawn, not empty: Latin-1 and the ranges of the
  // device kinds' Chinese names ("基站" is U+57FA U+7AD9).
  const std::string fonts =
      "resource/public/fonts/Open Sans Regular,Arial Unicode MS Regular/";
  for (const char* range : {"0-255", "22272-22527", "31232-31487"}) {
    SCOPED_TRACE(range);
    auto pbf = resource::Get(fonts + range + ".pbf");
    ASSERT_TRUE(pbf);
    EXPECT_GT(pbf->size(), 10000u);
  }
  EXPECT_TRUE(
      resource::Get("resource/public/vek_logo.png")->starts_with("\x89PNG"));
  resource::ResetForTest();
}

}  // namespace
}  // namespace vek::packed
