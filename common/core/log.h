// Logging macros over spdlog's default logger. Every line names the source
// file and line of the call. The default logger is installed at start-up
// (common/log); before that spdlog's console logger answers.
//
// The macros take what spdlog's logger takes: a format string checked at
// compile time with its arguments, or one argument alone (a text is written
// as it is, anything else as if formatted with "{}"). This header is only
// the front: the call site packs its arguments without copying them and
// log.cpp hands them to the logger, which checks the level, formats and
// reports a formatting failure to its error handler as it does for its own
// calls. Sources that log therefore do not compile spdlog's headers; a
// source that uses spdlog itself (a sink, a level) includes it itself.
#pragma once

#include <fmt/core.h>

#include <string_view>
#include <type_traits>

namespace vek::log {

// The numbers are spdlog's levels of the same names.
enum class Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// The place of a call: file, line and function as the compiler names them.
struct Site {
  const char* file;
  int line;
  const char* function;
};

// Hands `format` with `args` to the default logger at `level`.
void VWrite(Level level, const Site& site, fmt::string_view format,
            fmt::format_args args);
// Hands `text` to the default logger at `level` as it is.
void Write(Level level, const Site& site, std::string_view text);

template <typename... Args>
void Log(Level level, const Site& site, fmt::format_string<Args...> format,
         Args&&... args) {
  VWrite(level, site, format, fmt::make_format_args(args...));
}

inline void Log(Level level, const Site& site, std::string_view text) {
  Write(level, site, text);
}

template <typename T,
          std::enable_if_t<!std::is_convertible_v<const T&, std::string_view>,
                           int> = 0>
void Log(Level level, const Site& site, const T& value) {
  Log(level, site, "{}", value);
}

}  // namespace vek::log

#define VLOG_AT_(level, ...)                                                \
  ::vek::log::Log(level,                                                    \
                  ::vek::log::Site{__FILE__, __LINE__,                      \
                                   static_cast<const char*>(__FUNCTION__)}, \
                  __VA_ARGS__)
#define VLOG_DEBUG(...) VLOG_AT_(::vek::log::Level::kDebug, __VA_ARGS__)
#define VLOG_INFO(...) VLOG_AT_(::vek::log::Level::kInfo, __VA_ARGS__)
#define VLOG_WARN(...) VLOG_AT_(::vek::log::Level::kWarn, __VA_ARGS__)
#define VLOG_ERROR(...) VLOG_AT_(::vek::log::Level::kError, __VA_ARGS__)
