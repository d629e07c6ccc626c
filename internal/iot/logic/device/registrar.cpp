#include "internal/iot/logic/device/registrar.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/core/log.h"
#include "common/utils/executor/close_gate.h"

namespace vek::iot::device {

namespace {
constexpr int64_t kRefusalLogEveryMs = 1000;
}  // namespace

struct Registrar::State : std::enable_shared_from_this<State> {
  State(RegisterBatchFn w, TaskRunner r, const Clock& c, RegistrarOptions o)
      : write(std::move(w)), run(std::move(r)), clock(c), options(o) {}

  bool Add(const model::RegisterDeviceInput& in) {
    bool accepted = true;
    bool start = false;
    int64_t to_log = 0;
    {
      std::lock_guard lock(mu);
      if (waiting.contains(in.Uid)) return true;
      if (pending.size() < options.cap) {
        waiting.insert(in.Uid);
        pending.push_back(in);
        start = !running;
        running = true;
      } else {
        accepted = false;
        ++refused;
        ++refused_unlogged;
        const int64_t now = clock.NowMs();
        if (now - last_log_ms >= kRefusalLogEveryMs) {
          last_log_ms = now;
          to_log = std::exchange(refused_unlogged, 0);
        }
      }
    }
    if (start) Schedule();
    if (to_log > 0) {
      VLOG_WARN("registration queue full: {} new devices refused", to_log);
    }
    return accepted;
  }

  // Outside the lock: a runner may run the task at once.
  void Schedule() {
    run([self = shared_from_this()] { self->Flush(); });
  }

  // Takes and writes up to one batch; false when none waited.
  bool WriteOne() {
    if (!gate.Enter()) return false;
    const bool wrote = TakeAndWrite();
    gate.Leave();
    return wrote;
  }

  bool TakeAndWrite() {
    // One batch at a time, so that WriteWaiting also waits for the batch
    // another task is writing.
    std::lock_guard serial(write_mu);
    std::vector<model::RegisterDeviceInput> batch;
    {
      std::lock_guard lock(mu);
      if (pending.empty()) return false;
      const size_t n = std::min(pending.size(), options.batch);
      batch.assign(std::make_move_iterator(pending.begin()),
                   std::make_move_iterator(pending.begin() + n));
      pending.erase(pending.begin(), pending.begin() + n);
    }
    Write(batch);
    std::lock_guard lock(mu);
    for (const auto& in : batch) waiting.erase(in.Uid);
    return true;
  }

  void Flush() {
    (void)WriteOne();
    {
      std::lock_guard lock(mu);
      if (pending.empty()) {
        running = false;
        return;
      }
    }
    Schedule();  // one batch per task: other tasks get their turn
  }

  void Write(const std::vector<model::RegisterDeviceInput>& batch) {
    Status s = OkStatus();
    try {
      s = write(Context(), batch);
    } catch (const std::exception& e) {
      s = Error(Code::kInternalError, "registration failed", e.what());
    }
    if (!s) VLOG_WARN("register {} devices err {}", batch.size(), s.error());
  }

  CloseGate gate;       // around the calls of `write`
  std::mutex write_mu;  // held while a batch is taken and written
  const RegisterBatchFn write;
  const TaskRunner run;
  const Clock& clock;
  const RegistrarOptions options;
  mutable std::mutex mu;
  std::deque<model::RegisterDeviceInput> pending;  // guarded by mu
  // Uids waiting or being written; guarded by mu.
  std::unordered_set<std::string> waiting;
  bool running = false;          // guarded by mu: a Flush is queued or running
  int64_t refused = 0;           // guarded by mu
  int64_t refused_unlogged = 0;  // guarded by mu
  int64_t last_log_ms = INT64_MIN / 2;  // guarded by mu
};

Registrar::Registrar(RegisterBatchFn write, TaskRunner run, const Clock& clock,
                     RegistrarOptions options)
    : state_(std::make_shared<State>(std::move(write), std::move(run), clock,
                                     options)) {}

bool Registrar::Put(const model::RegisterDeviceInput& in) {
  return state_->Add(in);
}

Registrar::~Registrar() { Close(); }

void Registrar::Close() { state_->gate.Close(); }

void Registrar::WriteWaiting() {
  while (state_->WriteOne()) {
  }
}

int64_t Registrar::Refused() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

}  // namespace vek::iot::device
