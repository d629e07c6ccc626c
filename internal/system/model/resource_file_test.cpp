/*
 * Checks which extensions survive from client names and that saved content lands in new files. The
 * file tests use a temporary directory and read the results back from disk.
 */
#include "internal/system/model/resource_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace vek::system {
namespace {

namespace fs = std::filesystem;

// Covers both separators, a missing or empty extension, the length limit (16 letters pass, 17 do
// not) and a non-ASCII letter, whose two UTF-8 bytes fall outside the accepted ranges.
TEST(ResourceFileTest, OnlyPlainExtensionsSurvive) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"photo.PNG", "PNG"},
      {"archive.tar.gz", "gz"},
      {"README", ""},
      {"trailing.", ""},
      {"../../etc/passwd", ""},
      {"a.b/../../x", ""},
      {"..\\..\\evil.js", "js"},
      {"x.ph p", ""},
      {"x.<svg>", ""},
      {"x.abcdefghijklmnop", "abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", ""},
      {"x.p\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainExtension(c.name), c.ext);
    // The same names go through File without a format, so Format must agree with PlainExtension.
    EXPECT_EQ(File::FromString("", c.name)->Format(), c.ext);
  }
  EXPECT_EQ(File::FromString("", "a.png", "jpg")->Format(), "jpg");
  // The refused format must not let "png" from the name come back.
  EXPECT_EQ(File::FromString("", "a.png", "../x")->Format(), "");
}

TEST(ResourceFileTest, NewFilesNeverReplaceAnExistingOne) {
  ::vek::testing::TempDir dir;
  FakeClock clock;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    std::istringstream in("content " + std::to_string(i));
    // The nested directories "a/b" do not exist on the first pass, so this also covers creating
    // them; later passes find them in place.
    auto p = WriteNewFile(clock, (dir.path() / "a" / "b").string(), "txt", in);
    ASSERT_TRUE(p) << p.error().ToString();
    // insert reports false for a path already in the set, which is how a repeated name would show.
    EXPECT_TRUE(paths.insert(*p).second);
    std::ifstream back(*p);
    std::string text((std::istreambuf_iterator<char>(back)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "content " + std::to_string(i));
  }
  // An empty stream gives an empty file.
  std::istringstream empty("");
  auto p = WriteNewFile(clock, dir.path().string(), "", empty);
  ASSERT_TRUE(p);
  EXPECT_EQ(fs::file_size(*p), 0u);
  EXPECT_EQ(fs::path(*p).extension(), "");

  // A directory that cannot be made is an operation failure.
  std::ofstream(dir.path() / "file") << "x";
  std::istringstream in("x");
  // "file" is a regular file, so no directory can be created below it and the call fails before
  // any upload file is opened.
  auto bad =
      WriteNewFile(clock, (dir.path() / "file" / "sub").string(), "", in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kOperationFailed);
}

}  // namespace
}  // namespace vek::system
