// The default logger of the modules: one file per day in the log directory,
// named by the "file" pattern ("{Y-m-d}.log"), every line with its time, level,
// source file and line. An hourly check compresses files older than
// rotateExpire (gzip at rotateBackupCompress), keeps at most rotateBackupLimit
// compressed backups and deletes those older than rotateBackupExpire.
#pragma once

#include <chrono>
#include <string>

#include "common/core/error.h"
#include "common/core/var.h"

namespace vek::log {

struct LoggerConfig {
  std::string dir;
  std::string file = "{Y-m-d}.log";
  std::string level = "INFO";
  std::string time_format = "%Y-%m-%dT%H:%M:%S";
  std::chrono::seconds rotate_expire{86400};
  int rotate_backup_limit = 7;
  std::chrono::seconds rotate_check_interval{3600};
  std::chrono::seconds rotate_backup_expire{7 * 86400};
  int rotate_backup_compress = 9;
};

// Reads the "logger" section of the configuration (missing keys keep their
// defaults). Fails with kInvalidConfiguration on a malformed duration.
Result<LoggerConfig> ConfigFromJson(const Json& section);

// The file name for the local date of `when`, from a pattern with
// "{Y-m-d}" (also "{Y}", "{m}", "{d}", "{Ymd}").
std::string FileNameFor(const std::string& pattern,
                        std::chrono::system_clock::time_point when);

// Installs the default logger (spdlog's default) writing to cfg.dir, creating
// it, and starts the hourly rotation check. Fails when the folder cannot be
// created. Calling it again replaces the logger.
Status InstallDefaultLogger(const LoggerConfig& cfg);

// One rotation pass over cfg.dir at time `now`; `current` is the file being
// written, never rotated. Exposed for tests.
void RotateOnce(const LoggerConfig& cfg,
                std::chrono::system_clock::time_point now,
                const std::string& current);

}  // namespace vek::log
