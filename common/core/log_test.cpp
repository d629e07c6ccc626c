#include "common/core/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/core/error.h"
#include "common/testing/log_capture.h"

namespace vek::log {
namespace {

// The macros reach spdlog's default logger as its own calls did: a format
// string with arguments is formatted, one text alone is written as it is
// (its braces kept), one value alone as if formatted with "{}", and the
// logger's level decides what is written.
TEST(LogTest, WritesAsTheLoggerDoes) {
  testing::ScopedLogCapture log(spdlog::level::info);
  const std::string text = "kept {} {{braces}}";
  VLOG_INFO("device {} at {:.2f} m", "a1", 2.5);
  VLOG_WARN(text);
  VLOG_ERROR("literal {} alone");
  VLOG_INFO(42);
  VLOG_DEBUG("below the level {}", 1);
  VLOG_ERROR("failed: {}", Error(Code::kValidationFailed, "bad page", "why"));
  EXPECT_EQ(log.Text(),
            "info device a1 at 2.50 m\n"
            "warning kept {} {{braces}}\n"
            "error literal {} alone\n"
            "info 42\n"
            "error failed: bad page: why\n");
  log.SetLevel(spdlog::level::debug);
  VLOG_DEBUG("now {}", "written");
  EXPECT_TRUE(log.HasLine("debug now written"));
}

// Each line names the file and line of its call.
TEST(LogTest, NamesTheCallSite) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(
      "site", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%s:%# %!");
  spdlog::set_default_logger(logger);
  const int line = __LINE__ + 1;
  VLOG_INFO("here");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(out.str(), fmt::format("log_test.cpp:{} {}\n", line, "TestBody"));
}

}  // namespace
}  // namespace vek::log
