/*
 * Installs a spdlog default logger that writes one file per day, and runs a background loop that
 * turns old files into backups and deletes surplus ones. ConfigFromJson fills the settings, and
 * InstallDefaultLogger builds the sink and starts a detached thread that calls RotateOnce at each
 * interval. The thread asks the sink for its current file so that this one is left alone. The
 * Rotator's generation counter links successive installs: raising it ends the loop of the previous
 * logger.
 */
#include "common/log/default_logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/core/duration.h"
#include "common/core/log.h"
#include "common/core/thread.h"

namespace vek::log {
namespace fs = std::filesystem;
namespace {

// Searching resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty, or the loop would not end.
void ReplaceAll(std::string& s, const std::string& from,
                const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos;
       pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// The file clock may have another epoch, so the time is carried over as its distance from now. Two
// clock reads are involved, which makes the result approximate by the moment between them.
std::chrono::system_clock::time_point FileTimeToSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
}

// Writes to the file of the current day, switching at the first line of a
// new day.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyFileSink(std::string dir, std::string pattern)
      : dir_(std::move(dir)), pattern_(std::move(pattern)) {}

  // base_sink holds the same mutex while it calls sink_it_ and flush_, so the rotation thread can
  // read the name safely, but calling this from either of them would deadlock.
  std::string CurrentFile() {
    std::lock_guard lock(mutex_);
    return current_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string name =
        (fs::path(dir_) / FileNameFor(pattern_, msg.time)).string();
    // The name comes from the message's own time, not from the time of writing. After a failed
    // open the stream stays closed, so the next message tries again.
    if (name != current_ || !out_.is_open()) {
      out_.close();
      // Appending lets a restart on the same day continue the file. A successful open also clears
      // the fail bit that closing an unopened stream sets.
      out_.open(name, std::ios::app | std::ios::binary);
      current_ = name;
    }
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  void flush_() override { out_.flush(); }

 private:
  const std::string dir_;
  const std::string pattern_;
  std::string current_;
  std::ofstream out_;
};

bool GzipFile(const fs::path& src, const fs::path& dst, int level) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  std::string mode = "wb" + std::to_string(std::clamp(level, 1, 9));
  gzFile gz = gzopen(dst.c_str(), mode.c_str());
  if (!gz) return false;
  char buf[64 * 1024];
  bool ok = true;
  // The last read usually comes up short and ends the loop, but its bytes still count: 100 KiB
  // arrives as 64 and then 36.
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n > 0 && gzwrite(gz, buf, static_cast<unsigned>(n)) != n) ok = false;
  }
  // Closing writes out what zlib still buffers, so a full disk may show only here. On failure the
  // partial output is removed and the caller keeps the source.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) fs::remove(dst);
  return ok;
}

struct Rotator {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;  // guarded by mu; a new logger ends the old loop
};

Rotator& GetRotator() {
  // Never destroyed, because a detached thread may still be waiting on it while the process exits.
  static Rotator* r = new Rotator();
  return *r;
}

Result<std::chrono::seconds> DurationKey(const Json& section, const char* key,
                                         std::chrono::seconds def) {
  auto it = section.find(key);
  // A missing or null key keeps the default. A value that does not parse is returned as an error,
  // and fractions of a second are dropped.
  if (it == section.end() || it->is_null()) return def;
  ASSIGN_OR_RETURN(auto d, ParseDuration(Var(*it).String()));
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

std::string FileNameFor(const std::string& pattern,
                        std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char ymd[32], y[8], m[8], d[8], compact[16];
  std::strftime(ymd, sizeof ymd, "%Y-%m-%d", &tm);
  std::strftime(y, sizeof y, "%Y", &tm);
  std::strftime(m, sizeof m, "%m", &tm);
  std::strftime(d, sizeof d, "%d", &tm);
  std::strftime(compact, sizeof compact, "%Y%m%d", &tm);
  std::string s = pattern;
  ReplaceAll(s, "{Y-m-d}", ymd);
  ReplaceAll(s, "{Ymd}", compact);
  ReplaceAll(s, "{Y}", y);
  ReplaceAll(s, "{m}", m);
  ReplaceAll(s, "{d}", d);
  return s;
}

Result<LoggerConfig> ConfigFromJson(const Json& section) {
  LoggerConfig c;
  if (!section.is_object()) return c;
  if (auto it = section.find("file"); it != section.end())
    c.file = Var(*it).String();
  if (auto it = section.find("level"); it != section.end())
    c.level = Var(*it).String();
  if (auto it = section.find("path"); it != section.end())
    c.dir = Var(*it).String();
  if (auto it = section.find("rotateBackupLimit"); it != section.end()) {
    c.rotate_backup_limit = Var(*it).Int();
  }
  if (auto it = section.find("rotateBackupCompress"); it != section.end()) {
    c.rotate_backup_compress = Var(*it).Int();
  }
  ASSIGN_OR_RETURN(c.rotate_expire,
                   DurationKey(section, "rotateExpire", c.rotate_expire));
  ASSIGN_OR_RETURN(
      c.rotate_check_interval,
      DurationKey(section, "rotateCheckInterval", c.rotate_check_interval));
  ASSIGN_OR_RETURN(
      c.rotate_backup_expire,
      DurationKey(section, "rotateBackupExpire", c.rotate_backup_expire));
  return c;
}

void RotateOnce(const LoggerConfig& cfg,
                std::chrono::system_clock::time_point now,
                const std::string& current) {
  std::error_code ec;
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>>
      backups;
  for (const auto& e : fs::directory_iterator(cfg.dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const fs::path& p = e.path();
    auto mtime = FileTimeToSystem(e.last_write_time(ec));
    if (p.extension() == ".gz") {
      backups.emplace_back(mtime, p);
      continue;
    }
    // The comparison is textual, so cfg.dir must be spelled as it was for the sink.
    if (p.extension() != ".log" || p.string() == current) continue;
    if (now - mtime < cfg.rotate_expire) continue;
    fs::path dst = p;
    // The suffix is added with or without compression, since later passes recognise backups by it.
    dst += ".gz";
    if (cfg.rotate_backup_compress > 0
            ? GzipFile(p, dst, cfg.rotate_backup_compress)
            : (fs::copy_file(p, dst, ec), !ec)) {
      // The source goes only after its backup was made; otherwise it stays for the next pass.
      fs::remove(p, ec);
      backups.emplace_back(now, dst);
    }
  }
  // Newest first, so the index is the number of newer backups: with a limit of 3, indexes 0 to 2
  // stay and the rest go. A limit of 0 or less sets no bound on the number, but the age check
  // still applies.
  std::sort(backups.begin(), backups.end(),
            [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_old = now - backups[i].first > cfg.rotate_backup_expire;
    bool too_many = cfg.rotate_backup_limit > 0 &&
                    i >= static_cast<size_t>(cfg.rotate_backup_limit);
    if (too_old || too_many) fs::remove(backups[i].second, ec);
  }
}

Status InstallDefaultLogger(const LoggerConfig& cfg) {
  std::error_code ec;
  fs::create_directories(cfg.dir, ec);
  if (ec)
    return Error(Code::kInternalError, "cannot create log directory",
                 ec.message());
  auto sink = std::make_shared<DailyFileSink>(cfg.dir, cfg.file);
  sink->set_pattern(cfg.time_format + " [%L] %s:%# %v");
  auto logger = std::make_shared<spdlog::logger>("vek", sink);
  auto level = spdlog::level::from_str([&] {
    std::string l = cfg.level;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    return l == "warning" ? std::string("warn")
           : l == "error" ? std::string("err")
                          : l;
  }());
  // from_str answers off for a name it does not know, which would silence the logger, so a
  // misspelt level becomes info.
  logger->set_level(level == spdlog::level::off && cfg.level != "off"
                        ? spdlog::level::info
                        : level);
  // Messages below info stay in the stream's buffer until a later one at info or above flushes
  // them.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);

  uint64_t gen;
  {
    std::lock_guard lock(GetRotator().mu);
    gen = ++GetRotator().generation;
  }
  GetRotator().cv.notify_all();
  // The thread owns a copy of the settings and a share of the sink, so both outlive this call and
  // a replaced logger. Its first pass runs at once, not after the first interval.
  std::thread([cfg, sink, gen] {
    RunGuarded("log rotation", [&] {
      for (;;) {
        RotateOnce(cfg, std::chrono::system_clock::now(), sink->CurrentFile());
        std::unique_lock lock(GetRotator().mu);
        // The predicate is checked before waiting, so a newer install during RotateOnce is noticed
        // even though its notification came too early. A time-out returns false and starts the
        // next pass.
        if (GetRotator().cv.wait_for(lock, cfg.rotate_check_interval, [&] {
              return GetRotator().generation != gen;
            })) {
          return;
        }
      }
    });
  }).detach();
  return OkStatus();
}

}  // namespace vek::log
