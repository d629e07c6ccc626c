/*
 * Formats console lines and writes them to standard output. WriteConsole takes the time, lets
 * FormatConsoleLine build the complete text, and takes the logger's lock only for the write and
 * flush. Lines of racing threads may therefore appear slightly out of timestamp order, but never
 * mixed.
 */
#include "common/log/console_logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/core/clock.h"

namespace vek::log {
namespace {

struct ConsoleLogger {
  std::mutex mu;  // keeps each line whole on standard output
};

ConsoleLogger& Logger() {
  // A function-local static is built exactly once even when the first calls
  // race; it is never destroyed, so logging from late static destructors works.
  static ConsoleLogger* logger = new ConsoleLogger();
  return *logger;
}

std::string_view LevelName(ConsoleLevel level) {
  switch (level) {
    case ConsoleLevel::kInfo:
      return "INFO";
    case ConsoleLevel::kWarn:
      return "WARN";
    case ConsoleLevel::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

// "a/b/c/file.cpp" -> "c/file.cpp".
std::string_view ShortCaller(std::string_view file) {
  size_t last = file.find_last_of('/');
  // For "a/b/c/file.cpp", last is 5 and prev is 3, so the result starts at 4. The view points into
  // `file` and lives no longer than its text.
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.find_last_of('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

}  // namespace

void InitLogger() { (void)Logger(); }

std::string FormatConsoleLine(int64_t now_ms, ConsoleLevel level,
                              std::string_view file, uint32_t line,
                              std::string_view message) {
  int64_t sec = now_ms / 1000;
  int64_t ms = now_ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives sec -1 and ms
  // 999, shown as 23:59:59.999 UTC.
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that both offset fields stay non-negative: -12600 prints as -03:30.
  if (off < 0) off = -off;
  return fmt::format("{}.{:03d}{}{:02d}:{:02d}\t{}\t{}:{}\t{}\n", date, ms,
                     sign, off / 3600, (off % 3600) / 60, LevelName(level),
                     ShortCaller(file), line, message);
}

void WriteConsole(ConsoleLevel level, const std::source_location& loc,
                  std::string_view message) {
  std::string text = FormatConsoleLine(DefaultClock().NowMs(), level,
                                       loc.file_name(), loc.line(), message);
  ConsoleLogger& logger = Logger();
  std::lock_guard<std::mutex> lock(logger.mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vek::log
