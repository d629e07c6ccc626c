/*
 * Checks the resource tree with packs built in memory: lookup, folder tests, listing and the
 * refusal of broken blobs. The tree is shared by the whole process, so the fixture empties it
 * before and after each test.
 */
#include "common/resource/resource_tree.h"

#include <gtest/gtest.h>

#include "common/testing/test_support.h"

namespace vek::resource {
namespace {

using ::vek::testing::MakePack;

class ResourceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(ResourceTreeTest, AddGetList) {
  // Static because the tree keeps views into the blob, and TearDown clears them only after the
  // test body has returned.
  static const std::string blob = MakePack({{"a/b/c.txt", "C"},
                                            {"a/x.txt", "X"},
                                            {"a/empty", ""},
                                            {"z.bin", std::string("\0\1", 2)}});
  ASSERT_TRUE(AddPack(blob));
  EXPECT_EQ(Get("a/x.txt"), "X");
  EXPECT_EQ(Get("/a/b/c.txt"), "C");
  EXPECT_EQ(Get("a/empty"), "");
  EXPECT_EQ(Get("z.bin")->size(), 2u);
  EXPECT_FALSE(Get("a/missing"));
  EXPECT_TRUE(IsDir("a"));
  EXPECT_TRUE(IsDir("a/b"));
  EXPECT_FALSE(IsDir("a/x.txt"));
  EXPECT_EQ(List("a"), (std::vector<std::string>{"a/empty", "a/x.txt"}));
  EXPECT_EQ(ListRecursive("a").size(), 3u);
}

TEST_F(ResourceTreeTest, TruncatedPackAddsNothing) {
  static const std::string good = MakePack({{"one", "1"}, {"two", "22"}});
  // Losing one byte breaks only the last entry, so "one" has already been parsed when the error
  // comes.
  static const std::string cut = good.substr(0, good.size() - 1);
  EXPECT_EQ(AddPack(cut).error().code, Code::kInvalidConfiguration);
  EXPECT_FALSE(Exists("one"));
  EXPECT_EQ(AddPack("nope").error().code, Code::kInvalidConfiguration);
}

}  // namespace
}  // namespace vek::resource
