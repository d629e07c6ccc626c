// The machine's resource use for the monitor view: CPU, one-minute load,
// memory and disk of "/", sampled once a second into four rings of 10 slots.
// Each published figure is the sum of its ring divided by 10, so slots not yet
// filled count as 0 during the first 10 seconds. A failed sample keeps its
// slot's old value, is logged, and the average is still published.
//
// Thread-safe: one task writes (Step), any task reads (Averages); each figure
// is read and written atomically, so one answer may mix cycles.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "common/core/error.h"

namespace vek::system {

// Where the samples come from; the host's /proc and statvfs by default.
class ResourceSampler {
 public:
  virtual ~ResourceSampler() = default;
  // Sum of the per-processor usage percentages since the previous call,
  // divided by `cpus`.
  virtual Result<double> CpuPercent(int cpus) = 0;
  virtual Result<double> Load1() = 0;
  virtual Result<double> MemPercent() = 0;
  virtual Result<double> DiskPercent() = 0;
  // Logical processors; 0 when unknown.
  virtual int CpuCount() = 0;
};

std::unique_ptr<ResourceSampler> NewHostSampler();

struct MonitorFigures {
  double cpu_usage = 0;
  double mem_usage = 0;
  double disk_usage = 0;
  double cpu_load = 0;
};

class ResourceMonitor {
 public:
  explicit ResourceMonitor(std::unique_ptr<ResourceSampler> sampler);

  // One cycle: samples into the current slot, publishes, moves to the next.
  void Step();
  MonitorFigures Averages() const;
  // Steps once now, then once a second for the life of the process as a
  // job of the one timer.
  void StartForever();

 private:
  enum Ring { kCpu, kLoad, kMem, kDisk, kRings };
  void Sample(Ring ring, const Result<double>& value, const char* warning);

  std::unique_ptr<ResourceSampler> sampler_;
  int cpus_;
  // Rings and index belong to the one task that calls Step.
  std::array<std::array<double, 10>, kRings> rings_{};
  int index_ = 0;
  std::array<std::atomic<double>, kRings> published_{};
};

}  // namespace vek::system
