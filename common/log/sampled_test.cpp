/*
 * Checks sampling where the outcome is certain, through a temporary default logger that writes
 * into a string, and at one half by counting hits.
 */
#include "common/log/sampled.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

namespace vek::log {
namespace {

TEST(SampledLogTest, ProbabilityOneAlwaysZeroNever) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("sampled", sink);
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
  for (int i = 0; i < 50; ++i) {
    PInfof(Context(), 1.0f, "always {}", i);
    PWarningf(Context(), 0.0f, "never {}", i);
    PWarningf(Context(), -1.0f, "never {}", i);
  }
  PWarningf(Context(), 2.0f, "warn {}", 1);
  // Put back before `out` is destroyed, because the temporary logger's sink writes to that local
  // stream.
  spdlog::set_default_logger(previous);
  std::string text = out.str();
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_NE(text.find("info always 49\n"), std::string::npos);
  EXPECT_NE(text.find("warning warn 1\n"), std::string::npos);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // The loop gives 50 info lines, and the call with p = 2 adds one warning.
  EXPECT_EQ(lines, 51u);
}

TEST(SampledLogTest, HalfIsSampled) {
  int hits = 0;
  for (int i = 0; i < 10000; ++i) hits += SampleHit(0.5f);
  // Far outside this band only with a broken generator (p < 1e-20).
  EXPECT_GT(hits, 4000);
  EXPECT_LT(hits, 6000);
}

}  // namespace
}  // namespace vek::log
