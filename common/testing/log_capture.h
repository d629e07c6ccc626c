// Captures the default logger's lines for one scope: every line is written
// as "<level> <message>\n" (for example "error callback x exception: boom").
// The previous default logger is put back on exit. For tests; install it
// before any thread that logs is started, and keep it until they have ended.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace vek::testing {

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(
      spdlog::level::level_enum level = spdlog::level::trace)
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>(
            "capture",
            std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_))) {
    logger_->set_pattern("%l %v");
    logger_->set_level(level);
    spdlog::set_default_logger(logger_);
  }
  ~ScopedLogCapture() { spdlog::set_default_logger(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every line logged so far.
  std::string Text() const { return lines_.str(); }
  // True when a whole line equals `line` (without its newline).
  bool HasLine(const std::string& line) const {
    const std::string text = "\n" + Text();
    return text.find("\n" + line + "\n") != std::string::npos;
  }
  void SetLevel(spdlog::level::level_enum level) { logger_->set_level(level); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vek::testing
