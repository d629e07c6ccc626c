// The shared library's console logger: one line per call on standard output
// only, fields separated by a tab:
//   <local time, ISO 8601 with milliseconds and zone offset> <LEVEL>
//   <lastdir/file:line> <message>
// e.g. "2026-01-02T03:04:05.678+08:00\tWARN\thub/hub.cpp:42\tclient gone".
// Messages use fmt syntax ("{}"). The websocket hub and ToJson log through it;
// the modules use the default logger instead.
//
// Thread-safe: the logger is built once (on the first call unless InitLogger
// ran first) and each line is written whole under one lock.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace vek::log {

enum class ConsoleLevel { kInfo, kWarn, kError };

// A format string that also records where it was written, so that the
// logging calls can name their caller without a macro.
template <typename... Args>
struct ConsoleFormat {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval ConsoleFormat(
      const S& s,  // NOLINT: implicit by design
      std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// Builds the console logger if nobody did yet. Idempotent.
void InitLogger();

// Writes one finished line for `level` from `loc`. Used by the calls below.
void WriteConsole(ConsoleLevel level, const std::source_location& loc,
                  std::string_view message);

// The text of one line, without writing it: `now_ms` is epoch milliseconds,
// shown in the local zone. `file` is shortened to its last directory and name.
std::string FormatConsoleLine(int64_t now_ms, ConsoleLevel level,
                              std::string_view file, uint32_t line,
                              std::string_view message);

template <typename... Args>
void Infof(ConsoleFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteConsole(ConsoleLevel::kInfo, f.loc,
               fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(ConsoleFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteConsole(ConsoleLevel::kWarn, f.loc,
               fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(ConsoleFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteConsole(ConsoleLevel::kError, f.loc,
               fmt::format(f.fmt, std::forward<Args>(args)...));
}

}  // namespace vek::log
