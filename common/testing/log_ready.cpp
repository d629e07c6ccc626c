// Linked into every concurrency test: creates the logging library's registry
// and default logger on the main thread before any test starts threads.
// Created lazily instead, the first log line of whichever test thread gets
// there first builds it inside the shared library, where ThreadSanitizer
// cannot see the guard that orders it before the other threads' reads, and
// reports a race that is not there.
#include <spdlog/spdlog.h>

namespace {

const bool kLogReady = [] {
  (void)spdlog::default_logger_raw();
  return true;
}();

}  // namespace
