// AdmissionGate: a process-wide budget for costly jobs (decoding and tiling
// uploaded pictures): at most `max_jobs` run at once and together they hold
// at most `memory_bytes`.
//
// A job states its peak memory before it allocates anything and asks for it
// once (Acquire); it gets an Admission that holds the bytes and one job slot
// until it is released or destroyed. Asking once, for the peak, is what keeps
// admitted jobs from waiting on each other: no job grows while it runs.
// Retain gives back the job slot and all but the bytes of the job's output,
// which stay held as long as the output is kept (tiles waiting for their
// database write). Output retained on a thread counts against that thread's
// later asks: a caller whose ask and its own thread's retained output
// together exceed the budget could never be admitted (it cannot release its
// output while it waits), so it is refused at once. (The count is the
// thread's, over every gate; the program has one.)
//
// Waiting: callers that do not fit at once queue in arrival order (a large
// job is not overtaken forever by small ones) and wait on the injected clock
// for at most `max_wait`. A waiting caller holds nothing but its place in the
// queue; at most `max_waiting` callers wait at once, and a further caller is
// refused at once. The gate's lock is held only to count, never while a job
// runs.
//
// Errors of Acquire:
//  - kInvalidParameter "<what> too large: needs N MiB, the budget is M MiB"
//    when the job alone exceeds the memory budget, or "... needs N MiB beside
//    the K MiB this request holds, the budget is M MiB" when it does together
//    with the output retained on the calling thread (refused before anything
//    is decoded);
//  - kServerBusy "<what>: busy, try again later" when `max_waiting` callers
//    already wait or the wait reached `max_wait`.
//
// Thread-safe. Admissions may outlive the gate (they share its state).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/core/clock.h"
#include "common/core/error.h"

namespace vek::utils {

struct AdmissionLimits {
  int64_t memory_bytes = int64_t{3} << 30;  // held by all admissions together
  int max_jobs = 2;                         // admissions with a job slot
  // Callers queued at once. A waiting caller blocks its thread (a web
  // worker), so this stays well below the web server's 16 workers.
  int max_waiting = 4;
  std::chrono::milliseconds max_wait{std::chrono::minutes(2)};
};

// What the gate has counted; peaks since construction or ResetPeaks.
struct AdmissionStats {
  int64_t bytes_in_use = 0;
  int64_t peak_bytes = 0;
  int jobs = 0;
  int peak_jobs = 0;
  int waiting = 0;
  int64_t admitted = 0;
  int64_t refused = 0;
};

class AdmissionGate;

class Admission {
 public:
  Admission() = default;  // holds nothing
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { Release(); }

  int64_t bytes() const { return bytes_; }
  bool holds_job() const { return job_; }

  // The job is done: gives back its slot and keeps min(bytes, held) bytes,
  // counted as retained by the calling thread until released.
  void Retain(int64_t bytes);
  // Gives back everything; the admission then holds nothing.
  void Release();

 private:
  friend class AdmissionGate;
  struct State;
  Admission(std::shared_ptr<State> state, int64_t bytes)
      : state_(std::move(state)), bytes_(bytes), job_(true) {}

  std::shared_ptr<State> state_;
  int64_t bytes_ = 0;
  bool job_ = false;
  // The retained-output count of the thread that called Retain.
  std::shared_ptr<std::atomic<int64_t>> retained_by_;
};

class AdmissionGate {
 public:
  explicit AdmissionGate(AdmissionLimits limits = {},
                         const Clock& clock = DefaultClock());

  // Admits a job of `bytes` (at least 0) and one job slot, waiting as the
  // header describes; `what` names the job in the messages.
  Result<Admission> Acquire(int64_t bytes, std::string_view what);

  // New limits for later callers; admissions already given keep what they
  // hold, and waiting callers are looked at again.
  void SetLimits(AdmissionLimits limits);
  AdmissionLimits Limits() const;

  AdmissionStats Stats() const;
  void ResetPeaks();

 private:
  std::shared_ptr<Admission::State> state_;
  const Clock& clock_;
};

}  // namespace vek::utils
