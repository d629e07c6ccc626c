/*
 * Tests single rotation passes over a temporary directory and the reading of the logger settings.
 * The rotation tests back-date files, call RotateOnce directly with the default limits and then
 * look at what is left on disk, so they install no logger and wait for no timer. The last test
 * touches no files: it checks durations parsed from strings and a file name built from a date.
 */
#include "common/log/default_logger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace vek::log {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.dir = dir_.string();
    now_ = std::chrono::system_clock::now();
  }

  fs::path Write(const std::string& name, std::chrono::hours age,
                 const std::string& body = "line\n") {
    fs::path p = dir_ / name;
    std::ofstream(p) << body;
    auto ft = fs::file_time_type::clock::now() - age;
    fs::last_write_time(p, ft);
    return p;
  }

  // Must stay declared before dir_, which is initialised from it.
  vek::testing::TempDir tmp_{"vek_log_"};
  const fs::path& dir_ = tmp_.path();
  LoggerConfig cfg_;
  std::chrono::system_clock::time_point now_;
};

TEST_F(RotateTest, CompressesOldFilesOnly) {
  fs::path old_file = Write("2020-01-01.log", hours(30), "hello\n");
  fs::path fresh = Write("2020-01-02.log", hours(2));
  // At 48 hours this is past the one-day limit, yet it stays because it is passed as the file
  // being written.
  fs::path current = Write("2020-01-03.log", hours(48));
  RotateOnce(cfg_, now_, current.string());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(current));
  fs::path gz = dir_ / "2020-01-01.log.gz";
  ASSERT_TRUE(fs::exists(gz));
  gzFile f = gzopen(gz.c_str(), "rb");
  char buf[32] = {};
  int n = gzread(f, buf, sizeof buf);
  gzclose(f);
  EXPECT_EQ(std::string(buf, n), "hello\n");
}

TEST_F(RotateTest, KeepsAtMostLimitAndNoneTooOld) {
  // Ages run from 24 to 32 hours, far below the seven-day expiry, so b7 and b8 go only because of
  // the limit of 7. The ancient file, at 192 hours, is past the 168-hour expiry.
  for (int i = 0; i < 9; ++i)
    Write("b" + std::to_string(i) + ".log.gz", hours(24 + i));
  Write("ancient.log.gz", hours(24 * 8));
  RotateOnce(cfg_, now_, "");
  int left = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 7);
  EXPECT_FALSE(fs::exists(dir_ / "ancient.log.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "b0.log.gz"));  // the newest stay
  EXPECT_FALSE(fs::exists(dir_ / "b8.log.gz"));
}

TEST(LoggerConfigTest, ReadsSectionAndFileName) {
  auto cfg = ConfigFromJson(Json{{"file", "{Y-m-d}.log"},
                                 {"rotateExpire", "1d"},
                                 {"rotateBackupLimit", 7},
                                 {"rotateCheckInterval", "1h"},
                                 {"rotateBackupExpire", "7d"},
                                 {"rotateBackupCompress", 9}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->rotate_expire, hours(24));
  EXPECT_EQ(cfg->rotate_check_interval, hours(1));
  EXPECT_EQ(cfg->rotate_backup_expire, hours(24 * 7));
  EXPECT_EQ(ConfigFromJson(Json{{"rotateExpire", "1x"}}).error().code,
            Code::kInvalidConfiguration);
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  // Noon, with daylight saving left to mktime, keeps the local date well away from midnight.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FileNameFor("{Y-m-d}.log", when), "2026-12-15.log");
}

}  // namespace
}  // namespace vek::log
