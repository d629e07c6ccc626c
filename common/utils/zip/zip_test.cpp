/*
 * Zips a small tree in a temporary directory and reads the archive back with libzip to compare
 * names, order, compression, contents and mode. A second test makes the walk fail and then the
 * final write, and expects an error from both.
 */
#include "common/utils/zip/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace vek::utils {
namespace {
namespace fs = std::filesystem;

class ZipDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "logs" / "sub");
    fs::create_directories(base_ / "logs" / "empty");
    // A run of one repeated letter is sure to shrink, which the compressed size check relies on.
    Write(base_ / "logs" / "b.txt", std::string(5000, 'b'));
    Write(base_ / "logs" / "a.txt", "hello zip");
    Write(base_ / "logs" / "sub" / "c.log", "c");
  }
  static void Write(const fs::path& p, const std::string& s) {
    std::ofstream(p) << s;
  }

  // Must stay declared before base_, which is bound to its path when the members are initialised
  // in order.
  vek::testing::TempDir tmp_{"vek_zip_"};
  const fs::path& base_ = tmp_.path();
};

TEST_F(ZipDirTest, WritesTreeInLexicalOrder) {
  // The archive lies beside logs and not inside it, so the walk does not meet its own output.
  fs::path out = base_ / "out.zip";
  ::chmod((base_ / "logs" / "a.txt").c_str(), 0640);
  // The trailing slash leaves the path without a last name; the entries must still begin with
  // "logs/".
  ASSERT_TRUE(ZipDir((base_ / "logs").string() + "/", out.string()));

  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << err;
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    names.push_back(zip_get_name(za, i, 0));
  // The files were created in another order, so this shows the sorting. A directory comes right
  // before its contents, as with "logs/sub/" and "logs/sub/c.log".
  EXPECT_EQ(names, (std::vector<std::string>{"logs/", "logs/a.txt",
                                             "logs/b.txt", "logs/empty/",
                                             "logs/sub/", "logs/sub/c.log"}));
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, "logs/b.txt", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.size, 5000u);
  EXPECT_LT(st.comp_size, 5000u);
  ASSERT_EQ(zip_stat(za, "logs/empty/", 0, &st), 0);
  EXPECT_EQ(st.size, 0u);

  zip_file_t* f = zip_fopen(za, "logs/a.txt", 0);
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  // "hello zip" has 9 bytes; the zeroed rest of buf ends the string for the comparison below.
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf), "hello zip");
  zip_fclose(f);
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  ASSERT_EQ(zip_file_get_external_attributes(
                za, zip_name_locate(za, "logs/a.txt", 0), 0, &os, &attr),
            0);
  EXPECT_EQ(os, ZIP_OPSYS_UNIX);
  // The mode sits in the upper half, and the mask drops the file type bits to leave the
  // permissions.
  EXPECT_EQ((attr >> 16) & 0777, 0640u);
  zip_close(za);
}

TEST_F(ZipDirTest, ReportsErrors) {
  // A missing tree fails during the walk.
  Status s = ZipDir((base_ / "missing").string(), (base_ / "a.zip").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);

  // The archive can only be written at close: its folder does not exist, so
  // the close fails and that must not be reported as success.
  s = ZipDir((base_ / "logs").string(),
             (base_ / "no" / "such" / "dir" / "out.zip").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);
  EXPECT_EQ(s.error().message, "zip: cannot write archive");
  // The failed call must not have created the missing folders either.
  EXPECT_FALSE(fs::exists(base_ / "no"));
}

}  // namespace
}  // namespace vek::utils
