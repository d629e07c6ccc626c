#include "common/resource/resource_tree.h"

#include <gtest/gtest.h>

namespace vek::resource {
namespace {

std::string Pack(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "VEKPACK1";
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  for (const auto& [p, d] : files) {
    le(p.size(), 4);
    out += p;
    le(d.size(), 8);
    out += d;
  }
  return out;
}

class ResourceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

TEST_F(ResourceTreeTest, AddGetList) {
  static const std::string blob =
      Pack({{"a/b/c.txt", "C"}, {"a/x.txt", "X"}, {"a/empty", ""}, {"z.bin", std::string("\0\1", 2)}});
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
  static const std::string good = Pack({{"one", "1"}, {"two", "22"}});
  static const std::string cut = good.substr(0, good.size() - 1);
  EXPECT_EQ(AddPack(cut).error().code, Code::kInvalidConfiguration);
  EXPECT_FALSE(Exists("one"));
  EXPECT_EQ(AddPack("nope").error().code, Code::kInvalidConfiguration);
}

}  // namespace
}  // namespace vek::resource
