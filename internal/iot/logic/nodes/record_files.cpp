/*
 * Picks the newest recording of a directory by the start time spelled in entry names, not by file
 * timestamps. NewestRecording walks the listing once and hands each name to RecordingTime, which
 * chooses one of two layouts. ReadLayout then turns the digits into calendar fields and
 * LocalSeconds turns those into Unix seconds. Nothing is kept between calls, but the result
 * depends on the time zone of the process, since the conversion goes through mktime.
 */
#include "internal/iot/logic/nodes/record_files.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/core/cause.h"

namespace vek::iot::nodes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilePrefix = "vek_record_";
constexpr size_t kExtensionLen = 4;

// Reads `text` against `layout`, where 'Y' is four digits, 'M', 'D', 'h',
// 'm' and 's' two digits each, and any other character stands for itself.
std::optional<struct tm> ReadLayout(std::string_view text,
                                    std::string_view layout) {
  struct tm tm {};
  size_t i = 0;
  for (size_t k = 0; k < layout.size();) {
    const char f = layout[k];
    const size_t width = f == 'Y' ? 4 : 2;
    if (std::string_view("YMDhms").find(f) == std::string_view::npos) {
      if (i >= text.size() || text[i] != f) return std::nullopt;
      ++i;
      ++k;
      continue;
    }
    if (i + width > text.size()) return std::nullopt;
    int v = 0;
    for (size_t j = 0; j < width; ++j) {
      const char ch = text[i + j];
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    i += width;
    // A field letter is repeated to its full width in the layout, so text and layout advance
    // together: "YYYY" is consumed in one step and k lands on the next field.
    k += width;
    switch (f) {
      case 'Y':
        tm.tm_year = v - 1900;
        break;
      case 'M':
        tm.tm_mon = v - 1;
        break;
      case 'D':
        tm.tm_mday = v;
        break;
      case 'h':
        tm.tm_hour = v;
        break;
      case 'm':
        tm.tm_min = v;
        break;
      default:
        tm.tm_sec = v;
        break;
    }
  }
  // Left-over text is a mismatch, so fifteen digits do not pass for the fourteen of
  // "YYYYMMDDhhmmss".
  if (i != text.size()) return std::nullopt;
  return tm;
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Unix seconds of a local calendar time; nullopt for a date or time that
// does not exist on the calendar.
std::optional<int64_t> LocalSeconds(struct tm tm) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return std::nullopt;
  const int year = tm.tm_year + 1900;
  // February gains a day in a leap year: 28 + 1 = 29 for 2024, 28 for 2025.
  const int days = kDays[tm.tm_mon] + (tm.tm_mon == 1 && IsLeap(year) ? 1 : 0);
  if (tm.tm_mday > days || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  // With -1 mktime works out itself whether daylight saving applies. The range checks must come
  // first, because mktime would quietly turn 29 February 2025 into 1 March.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

Error NotFound() { return Error(Code::kOperationFailed, kRecordFileNotFound); }

}  // namespace

std::optional<int64_t> RecordingTime(std::string_view name) {
  std::optional<struct tm> tm;
  if (name.size() > 10 && name.starts_with(kFilePrefix)) {
    // Keeps the unsigned subtraction below from wrapping: the bare prefix has 11 characters, fewer
    // than the 11 + 4 needed.
    if (name.size() < kFilePrefix.size() + kExtensionLen) return std::nullopt;
    std::string_view stamp = name.substr(
        kFilePrefix.size(), name.size() - kFilePrefix.size() - kExtensionLen);
    tm = ReadLayout(stamp, "YYYY-MM-DD_hh.mm.ss");
  } else {
    tm = ReadLayout(name, "YYYYMMDDhhmmss");
  }
  if (!tm) return std::nullopt;
  return LocalSeconds(*tm);
}

Result<vek::nodes::RecordFile> NewestRecording(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return NotFound();
  if (ec) {
    return WithPlainCause(Code::kOperationFailed, "", ec,
                          dir + ": " + ec.message());
  }
  std::optional<int64_t> best_time;
  std::string best_name;
  bool best_is_dir = false;
  // A failed increment sets `ec` and makes the iterator the end one, so the loop stops and the
  // check after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    const std::optional<int64_t> t = RecordingTime(name);
    if (!t || *t <= 0 || (best_time && *t <= *best_time)) continue;
    // A separate error code: one unreadable entry is skipped, while `ec` speaks for the listing as
    // a whole.
    std::error_code sec;
    // symlink_status looks at the link itself; status would follow it and let a link to a regular
    // file through.
    const fs::file_status st = e.symlink_status(sec);
    if (sec || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
    best_time = t;
    best_name = name;
    best_is_dir = fs::is_directory(st);
  }
  if (ec) {
    return WithPlainCause(Code::kOperationFailed, "", ec,
                          dir + ": " + ec.message());
  }
  if (!best_time) return NotFound();
  vek::nodes::RecordFile out;
  out.path = (fs::path(dir) / best_name).string();
  out.is_dir = best_is_dir;
  out.name =
      best_is_dir
          ? best_name + ".zip"
          : best_name.substr(0, best_name.size() - kExtensionLen) + ".bin";
  return out;
}

}  // namespace vek::iot::nodes
