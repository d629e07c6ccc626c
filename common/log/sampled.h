// Sampled logging of frequent lines (every position, every push) through the
// default logger: a line is written when `p` is greater than a uniform random
// number from [0, 1) drawn for the call, so p >= 1 always writes and p <= 0
// never. Thread-safe.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "common/core/context.h"

namespace vek::log {

// True with probability p (a fresh draw from a per-thread generator).
bool SampleHit(float p);

template <typename... Args>
void PInfof(const Context& /*ctx*/, float p, fmt::format_string<Args...> f,
            Args&&... args) {
  if (SampleHit(p))
    spdlog::default_logger_raw()->info(f, std::forward<Args>(args)...);
}

template <typename... Args>
void PWarningf(const Context& /*ctx*/, float p, fmt::format_string<Args...> f,
               Args&&... args) {
  if (SampleHit(p))
    spdlog::default_logger_raw()->warn(f, std::forward<Args>(args)...);
}

}  // namespace vek::log
