/*
 * Checks the exact text of formatted lines in two time zones, then the caller and level that the
 * logging templates put on captured standard output.
 */
#include "common/log/console_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace vek::log {
namespace {

TEST(ConsoleLoggerTest, FormatsFieldsWithTabs) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so each change of the variable is followed by
  // tzset.
  tzset();
  // 2024-01-02T03:04:05.006Z
  EXPECT_EQ(FormatConsoleLine(1704164645006, ConsoleLevel::kWarn,
                              "a/b/hub/hub.cpp", 42, "gone"),
            "2024-01-02T03:04:05.006+00:00\tWARN\thub/hub.cpp:42\tgone\n");
  EXPECT_EQ(FormatConsoleLine(0, ConsoleLevel::kError, "file.cpp", 1, "x"),
            "1970-01-01T00:00:00.000+00:00\tERROR\tfile.cpp:1\tx\n");
  setenv("TZ", "UTC-5:30", 1);  // POSIX sign: 5h30 east of Greenwich
  tzset();
  EXPECT_EQ(FormatConsoleLine(0, ConsoleLevel::kInfo, "d/f.cpp", 7, "m"),
            "1970-01-01T05:30:00.000+05:30\tINFO\td/f.cpp:7\tm\n");
  // The zone is process-wide, so the half-hour offset must not stay behind for later tests.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ConsoleLoggerTest, WritesCallerAndLevelToStdout) {
  InitLogger();
  ::testing::internal::CaptureStdout();
  Infof("hello {}", 7);
  // Names the line of the Infof call, which must stay directly above this one.
  const int line = __LINE__ - 1;
  Errorf("bad {} {}", "a", 2.5);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::regex re(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:"
      "\\d\\d\tINFO\tlog/"
      "console_logger_test\\.cpp:" +
      std::to_string(line) +
      "\thello 7\n"
      "[^\t]+\tERROR\tlog/console_logger_test\\.cpp:\\d+\tbad a 2\\.5\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

}  // namespace
}  // namespace vek::log
