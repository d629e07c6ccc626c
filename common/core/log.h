// Logging macros over spdlog's default logger. Every line names the source
// file and line of the call. The default logger is installed at start-up
// (common/log); before that spdlog's console logger answers.
#pragma once

#include <spdlog/spdlog.h>

#define VLOG_DEBUG(...)                                                  \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::debug, \
                     __VA_ARGS__)
#define VLOG_INFO(...)                                                  \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::info, \
                     __VA_ARGS__)
#define VLOG_WARN(...)                                                  \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::warn, \
                     __VA_ARGS__)
#define VLOG_ERROR(...)                                                \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::err, \
                     __VA_ARGS__)
