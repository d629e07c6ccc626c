// Registrar: the registration of new devices off the packet road. The
// packet processor hands in a device it has not seen and goes on with the
// packet at once; one task at a time takes up to `batch` waiting devices
// and writes them with one call of the batch function (one transaction), so
// a burst of new uids costs the road a memory-store write each, and the
// database a commit per batch instead of one per device.
//
// A device handed in twice before it is written waits once. At most `cap`
// devices wait: a device beyond that is refused (false), counted and logged
// at WARN at most once a second ("registration queue full: <n> new devices
// refused"); its registration lock expires and a later packet of the device
// hands it in again. A failed batch is logged at WARN ("register <n>
// devices err <error>") and dropped the same way.
//
// Thread-safe: `mu` of the shared state guards the waiting devices and the
// counters; the batch function is called without it, under `write_mu`, by
// one task at a time (the writer of a batch waits for nothing but the
// database, so a task waiting for it never waits for a queued task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

struct RegistrarOptions {
  size_t cap = 100'000;  // devices waiting
  size_t batch = 2'000;  // devices per transaction
};

using RegisterBatchFn = std::function<Status(
    const Context&, const std::vector<model::RegisterDeviceInput>&)>;

class Registrar {
 public:
  // `clock` paces the log of refusals and must outlive the object.
  Registrar(RegisterBatchFn write, TaskRunner run, const Clock& clock,
            RegistrarOptions options = {});

  // Close()s.
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Waits for a batch being written; later batches write nothing (the owner
  // of the batch function goes away). Idempotent.
  void Close();

  // Queues the device; false when the queue is full (the device refused).
  bool Put(const model::RegisterDeviceInput& in);

  // Writes every device waiting now on the calling thread, in batches, after
  // the batch another task may be writing, so that a writer of rows that
  // need the device's row (its online state) finds it written.
  void WriteWaiting();

  // Devices refused because the queue was full, since creation.
  int64_t Refused() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vek::iot::device
