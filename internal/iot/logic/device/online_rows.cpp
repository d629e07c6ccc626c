#include "internal/iot/logic/device/online_rows.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/core/log.h"
#include "common/utils/executor/close_gate.h"
#include "utility/device/uid.h"

namespace vek::iot::device {

namespace {

using namespace std::chrono_literals;

constexpr int kRowTries = 3;
constexpr auto kRowRetryPause = 1s;

struct Row {
  std::string uid;
  DeviceType kind = DeviceType::kNone;
  bool online = false;
  int64_t t = 0;
  int attempt = 1;
  bool SameState(const Row& o) const { return online == o.online && t == o.t; }
};

}  // namespace

struct OnlineRowWriter::State : std::enable_shared_from_this<State> {
  State(UpdateOnlineBatchFn w, TaskRunner r, DelayRunner a)
      : write(std::move(w)), run(std::move(r)), after(std::move(a)) {}

  void Add(Row row) {
    {
      std::lock_guard lock(mu);
      if (row.attempt == 1) {
        latest[row.uid] = row;
      } else if (auto it = latest.find(row.uid);
                 it == latest.end() || !it->second.SameState(row)) {
        return;  // a newer state of the device came meanwhile
      }
      if (auto it = index.find(row.uid); it != index.end()) {
        pending[it->second] = std::move(row);
      } else {
        index.emplace(row.uid, pending.size());
        pending.push_back(std::move(row));
      }
      if (running) return;
      running = true;
    }
    Schedule();
  }

  // Outside the lock: a runner may run the task at once.
  void Schedule() {
    run([self = shared_from_this()] { self->Flush(); });
  }

  // Writes what waits, then hands the writer back to the runner when more
  // came meanwhile (one batch per task, so other tasks get their turn).
  void Flush() {
    if (!gate.Enter()) return;
    Write();
    gate.Leave();
    {
      std::lock_guard lock(mu);
      if (pending.empty()) {
        running = false;
        return;
      }
    }
    Schedule();
  }

  void Write() {
    std::vector<Row> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(pending);
      index.clear();
    }
    if (!batch.empty()) Write(batch);
  }

  void Write(const std::vector<Row>& batch) {
    std::vector<model::UpdateOnlineInput> in;
    in.reserve(batch.size());
    for (const Row& r : batch) in.push_back({r.uid, r.online, r.t});
    std::vector<Status> out;
    try {
      out = write(Context(), in);
    } catch (const std::exception& e) {
      Drop(batch, e.what());
      return;
    } catch (...) {
      Drop(batch, "unknown exception");
      return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Row& r = batch[i];
      const Status s = i < out.size() ? out[i] : Status(Error(Code::kUnknown));
      if (s) {
        Settled(r);
        continue;
      }
      VLOG_WARN("{} {} update {} err {}", ToString(r.kind), r.uid,
                r.online ? "online" : "offline", s.error());
      if (r.attempt >= kRowTries) {
        Settled(r);
        continue;
      }
      Row again = r;
      ++again.attempt;
      after(kRowRetryPause, [self = shared_from_this(), again]() mutable {
        self->Add(std::move(again));
      });
    }
  }

  void Drop(const std::vector<Row>& batch, const char* what) {
    for (const Row& r : batch) {
      VLOG_WARN(
          "{} {}",
          r.online ? "online update exception" : "offline update exception",
          what);
      Settled(r);
    }
  }

  // The row's state needs no more writes: forget it unless a newer one came.
  void Settled(const Row& r) {
    std::lock_guard lock(mu);
    if (auto it = latest.find(r.uid);
        it != latest.end() && it->second.SameState(r)) {
      latest.erase(it);
    }
  }

  CloseGate gate;  // around the calls of `write`
  const UpdateOnlineBatchFn write;
  const TaskRunner run;
  const DelayRunner after;
  std::mutex mu;
  std::vector<Row> pending;                       // guarded by mu
  std::unordered_map<std::string, size_t> index;  // guarded by mu: uid → slot
  std::unordered_map<std::string, Row> latest;    // guarded by mu: unsettled
  bool running = false;  // guarded by mu: a Flush is queued or running
};

OnlineRowWriter::OnlineRowWriter(UpdateOnlineBatchFn write, TaskRunner run,
                                 DelayRunner after)
    : state_(std::make_shared<State>(std::move(write), std::move(run),
                                     std::move(after))) {}

OnlineRowWriter::~OnlineRowWriter() { Close(); }

void OnlineRowWriter::Close() { state_->gate.Close(); }

void OnlineRowWriter::Put(const std::string& uid, DeviceType kind, bool online,
                          int64_t t) {
  state_->Add({uid, kind, online, t, 1});
}

}  // namespace vek::iot::device
