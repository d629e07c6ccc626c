// ReportedWriter: the write-behind queue of reported shadows. Reports arrive
// on the packet processor's tasks, which only append to a list under a short
// lock; one worker thread of its own takes up to `batch` records in order,
// writes them with one statement, pauses, and starts again.
//
// A batch whose write fails (an error or an exception) is logged at WARN
// ("update shadow reported expect <error>") and tried again after
// `retry_pause`, up to `attempts` times in all; then it is dropped with a
// WARN naming its size and the worker goes on with the next one, so a
// failure never ends the worker. The list holds at most `cap` records: an
// append beyond that drops the oldest one; drops are counted and logged at
// WARN at most once a second.
//
// Records still in the list when the process ends are never written: a
// report lost that way is superseded by the device's next report.
//
// Pauses are measured on the injected clock's monotonic time (WaitUntil), so
// a fake clock's Advance ends them; Stop ends them at once.
//
// Thread-safe. `mu_` guards the list, the counters and the flags; the write
// function is called without it. It is held for a moment per report and the
// packet paths of several threads append at a high rate, so a producer that
// finds it taken spins briefly instead of sleeping in the kernel at once.
// Nothing is allocated or freed under it: a report's list node is made
// before the lock and linked in under it, and the nodes that leave the list
// (a batch, a dropped record) are unlinked under it and freed after it, so
// an allocator's slow moment never lengthens the hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/brief_mutex.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/model/device.h"

namespace vek::iot::device {

struct ReportWriterOptions {
  size_t batch = 500;
  size_t cap = 100'000;
  std::chrono::milliseconds pause{200};  // after every batch
  std::chrono::milliseconds retry_pause{1000};
  int attempts = 3;
};

// Writes one batch (one statement).
using ReportBatchFn = std::function<Status(
    const Context&, const std::vector<model::DeviceShadow>&)>;

class ReportedWriter {
 public:
  ReportedWriter(const Clock& clock, ReportBatchFn write,
                 ReportWriterOptions opts = {});
  // Stops and joins the worker.
  ~ReportedWriter();
  ReportedWriter(const ReportedWriter&) = delete;
  ReportedWriter& operator=(const ReportedWriter&) = delete;

  // Starts the worker thread; once.
  void Start();
  // Ends the worker after the write in progress (pauses end at once) and
  // joins it. Records left in the list stay unwritten. Idempotent.
  void Stop();

  // Appends one record and wakes the worker. Never blocks on the database.
  void Append(model::DeviceShadow record);

  // Waits until the list is empty and no batch is being written, or until
  // `timeout` of real time passed; true when idle. For tests and tools.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Records waiting in the list.
  size_t Pending() const;
  // Records dropped because the list was full, and batches dropped after
  // their last attempt.
  int64_t DroppedRecords() const;
  int64_t DroppedBatches() const;

 private:
  void Run();
  // Writes one batch with its retries; false when a stop ended the retries.
  bool WriteBatch(const std::vector<model::DeviceShadow>& batch);
  // Waits `d` on the clock unless stopped; true when stopped.
  bool Pause(std::chrono::milliseconds d);

  const Clock& clock_;
  ReportBatchFn write_;
  const ReportWriterOptions opts_;

  mutable BriefMutex mu_;
  std::condition_variable_any cv_;       // appends, stop, idle
  std::list<model::DeviceShadow> list_;  // guarded by mu_
  bool writing_ = false;                 // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  int64_t dropped_records_ = 0;          // guarded by mu_
  int64_t dropped_batches_ = 0;          // guarded by mu_
  int64_t unlogged_drops_ = 0;           // guarded by mu_
  int64_t last_drop_log_ms_ = 0;         // guarded by mu_
  std::thread worker_;
};

}  // namespace vek::iot::device
