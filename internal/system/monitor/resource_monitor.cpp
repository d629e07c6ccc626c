/*
 * Samples processor, load, memory and disk figures from a Linux host and publishes ten-slot
 * averages of them. Step asks the sampler for four values, writes them to the same slot of four
 * rings, publishes the new averages and then advances the slot. Readers take only the atomic
 * averages and never touch the rings. CPU use is a difference between two calls, so the host
 * sampler remembers the previous counters.
 */
#include "internal/system/monitor/resource_monitor.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/log.h"
#include "common/timer/timer.h"

namespace vek::system {
namespace {

struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};

class HostSampler final : public ResourceSampler {
 public:
  // Usage is the non-idle share of the counter growth. If total grows from 1000 to 1100 and idle
  // from 800 to 860, that processor was (100 - 60) / 100 = 40 percent busy; with a second one at
  // 20 percent and cpus = 2 the result is 30.
  Result<double> CpuPercent(int cpus) override {
    std::ifstream in("/proc/stat");
    if (!in) return Error(Code::kOperationFailed, "cannot read /proc/stat");
    std::vector<CpuTimes> now;
    std::string line;
    while (std::getline(in, line)) {
      // Per-processor lines only: "cpu0 ...", not the "cpu " total.
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ')
        continue;
      std::istringstream ss(line);
      std::string name;
      ss >> name;
      std::vector<uint64_t> f;
      uint64_t v;
      while (ss >> v) f.push_back(v);
      if (f.size() < 4) continue;
      CpuTimes t;
      // guest and guest_nice are already counted in user and nice.
      for (size_t i = 0; i < f.size() && i < 8; ++i) t.total += f[i];
      // The fifth field, time spent waiting for I/O, counts as idle too; it is added only when the
      // line has it.
      t.idle = f[3] + (f.size() > 4 ? f[4] : 0);
      now.push_back(t);
    }
    if (now.empty())
      return Error(Code::kOperationFailed, "no processor in /proc/stat");
    double sum = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      // With no earlier counters, as on the first call, the difference is taken from zero and
      // covers the time since boot.
      CpuTimes prev = i < last_.size() ? last_[i] : CpuTimes{};
      double dt = static_cast<double>(now[i].total - prev.total);
      double di = static_cast<double>(now[i].idle - prev.idle);
      // Two calls within one counter tick give dt = 0; such a processor adds nothing instead of
      // dividing by zero.
      if (dt > 0) sum += (dt - di) / dt * 100.0;
    }
    last_ = std::move(now);
    return sum / (cpus > 0 ? cpus : 1);
  }

  Result<double> Load1() override {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    if (!(in >> l))
      return Error(Code::kOperationFailed, "cannot read /proc/loadavg");
    return l;
  }

  Result<double> MemPercent() override {
    std::ifstream in("/proc/meminfo");
    if (!in) return Error(Code::kOperationFailed, "cannot read /proc/meminfo");
    std::string key;
    uint64_t value = 0, total = 0, available = 0;
    std::string unit;
    while (in >> key >> value) {
      std::getline(in, unit);
      if (key == "MemTotal:") total = value;
      if (key == "MemAvailable:") available = value;
    }
    if (total == 0)
      return Error(Code::kOperationFailed, "no MemTotal in /proc/meminfo");
    // The values are unsigned, so min keeps the subtraction from wrapping if available exceeds
    // total.
    return static_cast<double>(total - std::min(total, available)) /
           static_cast<double>(total) * 100.0;
  }

  Result<double> DiskPercent() override {
    struct statvfs s {};
    if (::statvfs("/", &s) != 0)
      return Error(Code::kOperationFailed, "statvfs / failed");
    // Used space counts from all free blocks, but the capacity counts only blocks open to ordinary
    // users. With 100 blocks, 20 free and 15 available, the result is 80 / 95, about 84.2 percent.
    double used = static_cast<double>(s.f_blocks - s.f_bfree) * s.f_frsize;
    double avail = static_cast<double>(s.f_bavail) * s.f_frsize;
    if (used + avail <= 0) return 0.0;
    return used / (used + avail) * 100.0;
  }

  int CpuCount() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  }

 private:
  std::vector<CpuTimes> last_;
};

}  // namespace

std::unique_ptr<ResourceSampler> NewHostSampler() {
  return std::make_unique<HostSampler>();
}

ResourceMonitor::ResourceMonitor(std::unique_ptr<ResourceSampler> sampler)
    : sampler_(std::move(sampler)) {
  cpus_ = sampler_->CpuCount();
  if (cpus_ <= 0) cpus_ = 1;
}

// On failure the slot keeps what was written ten steps earlier. The average is summed afresh from
// the ring, so rounding errors do not build up.
void ResourceMonitor::Sample(Ring ring, const Result<double>& value,
                             const char* warning) {
  if (value) {
    rings_[ring][index_] = *value;
  } else {
    VLOG_WARN("{}{}", warning, value.error().ToString());
  }
  double sum = std::accumulate(rings_[ring].begin(), rings_[ring].end(), 0.0);
  published_[ring].store(sum / 10.0);
}

void ResourceMonitor::Step() {
  Sample(kCpu, sampler_->CpuPercent(cpus_), "获取 CPU 使用率失败: ");
  Sample(kLoad, sampler_->Load1(), "获取 CPU 使用率失败: ");
  Sample(kMem, sampler_->MemPercent(), "获取内存信息失败: ");
  Sample(kDisk, sampler_->DiskPercent(), "获取磁盘分区信息失败: ");
  // Moves only after all four samples, so the rings stay aligned on one slot; 9 wraps to 0.
  index_ = (index_ + 1) % 10;
}

MonitorFigures ResourceMonitor::Averages() const {
  // The initializers follow the field order of MonitorFigures, which differs from the order of the
  // Ring values.
  return MonitorFigures{published_[kCpu].load(), published_[kMem].load(),
                        published_[kDisk].load(), published_[kLoad].load()};
}

void ResourceMonitor::StartForever() {
  // The first step finishes before the job is added, so two steps cannot overlap here. The job
  // captures this, so the monitor must outlive it.
  Step();
  DefaultTimer().Add("resource monitor", std::chrono::seconds(1), [this] {
    Step();
    return true;
  });
}

}  // namespace vek::system
