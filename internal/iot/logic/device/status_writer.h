// StatusWriter: the write-behind queue of the status table. Status reports
// hand it the documents due for the table; it keeps the latest one of every
// (uid, source) in memory, so a pair reported again before the write keeps
// only its newer document, and writes all of them together: a worker thread
// waits `delay` after the first document of a round arrives, takes every
// waiting document and upserts them all in one transaction. A busy console so
// costs one database commit per round instead of one per report, and no report
// waits for the database.
//
// Each row carries the time of its report (Unix seconds) as its reported
// time. A failed round (an error or an exception) is logged at WARN
// ("update status expect <error>") and its documents are dropped, as a failed
// single write was: the next report of a pair writes it again. At most `cap`
// pairs wait; a new pair beyond that is dropped, counted and logged at WARN
// at most once a second.
//
// Close ends the worker and writes what still waits, on the caller's thread
// (the orderly exit, before the database closes); the destructor ends the
// worker and writes nothing more. Without a running worker (never started, or
// closed) documents wait until Flush: tests and tools drive the writes
// themselves.
//
// Forget drops the documents waiting for a deleted device and waits for a
// round being written to end, so no round started before the device's rows
// were deleted writes them back afterwards.
//
// The delay is measured on the injected clock's monotonic time, from the
// first document of the round, so a fake clock's Advance ends it.
//
// Thread-safe. `mu_` guards the waiting documents, the counters and the
// flags; the write function is called without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/model/device.h"

namespace vek::iot::device {

struct StatusWriterOptions {
  std::chrono::milliseconds delay{1000};  // from a round's first document
  size_t cap = 200'000;                   // waiting (uid, source) pairs
};

// Writes the rows of one round in one transaction.
using StatusBatchFn = std::function<Status(
    const Context&, const std::vector<model::DeviceStatus>&)>;

class StatusWriter {
 public:
  StatusWriter(const Clock& clock, StatusBatchFn write,
               StatusWriterOptions opts = {});
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Starts the worker thread; once, and not after Close.
  void Start();
  // Ends the worker after its round in progress, then writes the documents
  // still waiting. Idempotent; later documents wait for Flush.
  void Close();

  // Keeps `row` as the latest document of its (uid, source). Never blocks
  // on the database.
  void Put(model::DeviceStatus row);

  // Drops every waiting document of `uid` and waits until no round is being
  // written (see above). Call before the device's rows are deleted.
  void Forget(const std::string& uid);

  // Writes every waiting document now, on the caller's thread. Only without
  // a running worker (a programming error otherwise: two rounds could then
  // reach the table out of order).
  void Flush();

  // Waits until nothing waits and no round is being written, or until
  // `timeout` of real time passed; true when idle. For tests and tools.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Pairs waiting.
  size_t Pending() const;
  // Pairs dropped because too many waited, and rows of failed rounds.
  int64_t DroppedPairs() const;
  int64_t DroppedRows() const;

 private:
  void Run();
  // Takes the waiting documents out (mu_ held).
  std::vector<model::DeviceStatus> TakeLocked();
  void Write(const std::vector<model::DeviceStatus>& rows);

  const Clock& clock_;
  StatusBatchFn write_;
  const StatusWriterOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // documents, stop, idle
  // uid + '\0' + source -> the latest row; guarded by mu_
  std::unordered_map<std::string, model::DeviceStatus> pending_;
  Clock::Monotonic round_start_{};  // guarded by mu_
  bool writing_ = false;            // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  int64_t dropped_pairs_ = 0;       // guarded by mu_
  int64_t dropped_rows_ = 0;        // guarded by mu_
  int64_t unlogged_drops_ = 0;      // guarded by mu_
  int64_t last_drop_log_ms_ = 0;    // guarded by mu_
  bool running_ = false;            // guarded by mu_: worker started
  std::thread worker_;
};

}  // namespace vek::iot::device
