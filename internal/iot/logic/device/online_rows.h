// OnlineRowWriter: the online and offline states of device rows, written in
// batches. A device's change of state is handed in and the call returns at
// once; one task at a time takes everything handed in meanwhile and writes it
// with one call of the batch function (one transaction on the database), so
// a burst of devices coming online costs a few commits, not one per device.
//
// Per device the latest state wins: a state handed in while an earlier one
// of the same uid still waits replaces it (a row ends as its latest state;
// an offline state written alone still only moves the row offline when its
// stored online time is older). The waiting states are thus at most one per
// device.
//
// A failed row is logged at WARN ("<kind> <uid> update online|offline err
// <error>") and tried again after 1 s, 3 tries in all, unless a newer state
// of the device was handed in meanwhile (the newer one is written instead).
// A pause between tries is a delay-queue entry, never a sleeping thread. A
// batch function that throws ends the tries of its rows, each logged at WARN
// ("online update exception <what>" or "offline update exception <what>").
//
// Thread-safe: `mu` of the shared state guards the waiting states; the batch
// function is called without it, by one task at a time, so the states of
// one device are written in the order they were handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/iot/logic/device/task_runner.h"
#include "internal/iot/model/device_ops.h"

namespace vek::iot::device {

// Writes the rows in order; one status per row (the same count). Only a
// programming error throws.
using UpdateOnlineBatchFn = std::function<std::vector<Status>(
    const Context&, const std::vector<model::UpdateOnlineInput>&)>;

class OnlineRowWriter {
 public:
  OnlineRowWriter(UpdateOnlineBatchFn write, TaskRunner run, DelayRunner after);

  // Close()s.
  ~OnlineRowWriter();
  OnlineRowWriter(const OnlineRowWriter&) = delete;
  OnlineRowWriter& operator=(const OnlineRowWriter&) = delete;

  // Hands in the row's new state; returns at once.
  void Put(const std::string& uid, DeviceType kind, bool online, int64_t t);

  // Waits for a batch being written; later batches and retries write
  // nothing (the owner of the batch function goes away). Idempotent.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vek::iot::device
