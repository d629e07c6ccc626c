// Test support: captures the default logger's lines and waits for one.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek::companion::testkit {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // True once a line containing `text` was logged, waiting up to `timeout`
  // for it (the wait ends as soon as it arrives).
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lines_mu_);
    return cv_.wait_for(lock, timeout, [&] { return HasLocked(text); });
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(lines_mu_);
    return HasLocked(text);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line =
        std::string(spdlog::level::to_string_view(msg.level).data(),
                    spdlog::level::to_string_view(msg.level).size()) +
        " " + std::string(msg.payload.data(), msg.payload.size());
    {
      std::lock_guard lock(lines_mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  bool HasLocked(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex lines_mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by lines_mu_
};

// The capturing default logger, installed on first use and kept for the rest
// of the test program: reader threads of earlier tests may still log, so the
// logger is never replaced again.
inline CaptureSink& Log() {
  static CaptureSink* sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("capture", s);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    return s.get();
  }();
  return *sink;
}

}  // namespace vek::companion::testkit
