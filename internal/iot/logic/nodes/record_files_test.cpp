// Which entry of the record directory is the newest recording.
#include "internal/iot/logic/nodes/record_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace vek::iot::nodes {
namespace {

namespace fs = std::filesystem;

// Fixes the process time zone to UTC for each test, because names are read as local time and the
// expected seconds would otherwise vary by machine. TearDown puts the previous zone back, or
// removes the variable if there was none.
class RecordFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ; every change of the variable here is followed by
    // this call.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The temporary stream closes at the end of the statement, so the file is on disk when this
  // returns.
  void File(const std::string& name) { std::ofstream(tmp_.File(name)) << "x"; }

  std::optional<std::string> old_tz_;
  ::vek::testing::TempDir tmp_;
};

TEST_F(RecordFilesTest, NamesReadAsLocalStartTimes) {
  const struct {
    const char* name;
    std::optional<int64_t> time;
  } cases[] = {
      {"vek_record_2025-03-07_14.05.09.bin", 1741356309},
      {"vek_record_2025-03-07_14.05.09.txt", 1741356309},
      {"20250307140509", 1741356309},
      {"20240229000000", 1709164800},
      {"20250229000000", std::nullopt},  // no such day
      {"20251301000000", std::nullopt},
      {"20250307240000", std::nullopt},
      {"2025030714050", std::nullopt},  // a digit short
      {"202503071405090", std::nullopt},
      {"2025030714050x", std::nullopt},
      {"vek_record_2025-03-07_14.05.09", std::nullopt},  // no extension
      {"vek_record_2025-03-07 14.05.09.bin", std::nullopt},
      {"vek_record_.bin", std::nullopt},
      {"vek_record_", std::nullopt},
      {"vek_record_2025-3-07_14.05.09.bin", std::nullopt},
      {"19700101000000", 0},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordingTime(c.name), c.time);
  }
  // Shanghai is eight hours ahead of UTC, so 22:05:09 there is the same instant as 14:05:09 in the
  // table above.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(RecordingTime("20250307220509"), 1741356309);
}

TEST_F(RecordFilesTest, LatestFileOrDirectoryWins) {
  File("vek_record_2025-03-07_14.05.09.bin");
  File("vek_record_2025-03-08_09.00.00.bin");
  File("notes.txt");
  File("vek_record_broken.bin");
  auto r = NewestRecording(tmp_.str());
  ASSERT_TRUE(r) << r.error().ToString();
  EXPECT_EQ(r->name, "vek_record_2025-03-08_09.00.00.bin");
  EXPECT_EQ(r->path, tmp_.File("vek_record_2025-03-08_09.00.00.bin"));
  EXPECT_FALSE(r->is_dir);

  // 10:00 on 8 March beats the file of 09:00 that day. Only the offered name gains ".zip"; the
  // path still points at the directory itself.
  fs::create_directory(tmp_.File("20250308100000"));
  r = NewestRecording(tmp_.str());
  ASSERT_TRUE(r) << r.error().ToString();
  EXPECT_EQ(r->name, "20250308100000.zip");
  EXPECT_EQ(r->path, tmp_.File("20250308100000"));
  EXPECT_TRUE(r->is_dir);

  // A link is passed over however new its name.
  fs::create_symlink("/etc/passwd", tmp_.File("20300101000000"));
  r = NewestRecording(tmp_.str());
  ASSERT_TRUE(r) << r.error().ToString();
  EXPECT_EQ(r->name, "20250308100000.zip");
}

TEST_F(RecordFilesTest, NothingToServeIsRecordFileNotFound) {
  const struct {
    const char* what;
    std::function<void()> setup;
    std::string dir;
  } cases[] = {
      {"missing", [] {}, tmp_.File("none")},
      {"empty", [] {}, tmp_.str()},
      {"only other names", [this] { File("readme.md"); }, tmp_.str()},
      {"at the epoch", [this] { File("19700101000000"); }, tmp_.str()},
  };
  // The cases share one directory and run in order: "empty" must come before the cases that create
  // files, and readme.md is still there when the epoch case runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto r = NewestRecording(c.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationFailed);
    EXPECT_EQ(r.error().message, kRecordFileNotFound);
  }
  // Listing a regular file fails with "not a directory" rather than "no such file", so this takes
  // the branch that carries a cause instead of the not-found answer.
  File("not-a-dir");
  auto r = NewestRecording(tmp_.File("not-a-dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kOperationFailed);
  // The kind of the failure, never the path (which the log keeps).
  EXPECT_EQ(r.error().message, "Operation Failed: Not a directory");
  EXPECT_NE(r.error().cause.find(tmp_.File("not-a-dir")), std::string::npos);
}

}  // namespace
}  // namespace vek::iot::nodes
