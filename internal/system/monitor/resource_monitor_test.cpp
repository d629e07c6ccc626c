/*
 * Drives ResourceMonitor step by step with a scripted sampler to check the ring arithmetic,
 * without timer or waiting. A last test reads the real host and checks only ranges, since its
 * values vary.
 */
#include "internal/system/monitor/resource_monitor.h"

#include <gtest/gtest.h>

namespace vek::system {
namespace {

class FakeSampler final : public ResourceSampler {
 public:
  double cpu = 40, load = 2, mem = 50, disk = 80;
  bool fail_mem = false;
  Result<double> CpuPercent(int) override { return cpu; }
  Result<double> Load1() override { return load; }
  Result<double> MemPercent() override {
    if (fail_mem) return Error(Code::kOperationFailed, "meminfo");
    return mem;
  }
  Result<double> DiskPercent() override { return disk; }
  // Reports an unknown count, which sends the monitor's constructor through its fallback to one
  // processor.
  int CpuCount() override { return 0; }
};

TEST(ResourceMonitorTest, RingAveragesCountEmptySlotsAsZero) {
  auto sampler = std::make_unique<FakeSampler>();
  // The monitor takes ownership; this pointer stays usable for changing the samples as long as the
  // monitor lives.
  FakeSampler* s = sampler.get();
  ResourceMonitor m(std::move(sampler));
  m.Step();
  auto a = m.Averages();
  // One sample of 40 among nine empty slots gives 40 / 10 = 4.
  EXPECT_DOUBLE_EQ(a.cpu_usage, 4);
  EXPECT_DOUBLE_EQ(a.cpu_load, 0.2);
  EXPECT_DOUBLE_EQ(a.mem_usage, 5);
  EXPECT_DOUBLE_EQ(a.disk_usage, 8);
  for (int i = 0; i < 9; ++i) m.Step();
  EXPECT_DOUBLE_EQ(m.Averages().cpu_usage, 40);
  // The eleventh sample replaces the first slot.
  s->cpu = 140;
  m.Step();
  // Nine slots of 40 and one of 140 add up to 500, so the average is 50.
  EXPECT_DOUBLE_EQ(m.Averages().cpu_usage, 50);
}

TEST(ResourceMonitorTest, FailedSampleKeepsOldSlot) {
  auto sampler = std::make_unique<FakeSampler>();
  FakeSampler* s = sampler.get();
  ResourceMonitor m(std::move(sampler));
  for (int i = 0; i < 10; ++i) m.Step();
  s->mem = 90;
  s->fail_mem = true;
  m.Step();
  // Had the 90 been stored, the average would be (9 * 50 + 90) / 10 = 54; 50 shows that the failed
  // step left the slot alone.
  EXPECT_DOUBLE_EQ(m.Averages().mem_usage, 50);
}

TEST(ResourceMonitorTest, HostSamplerReadsThisMachine) {
  auto host = NewHostSampler();
  EXPECT_GT(host->CpuCount(), 0);
  auto mem = host->MemPercent();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);
  auto disk = host->DiskPercent();
  ASSERT_TRUE(disk);
  EXPECT_GE(*disk, 0);
  EXPECT_LE(*disk, 100);
  auto cpu = host->CpuPercent(host->CpuCount());
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0);
  EXPECT_TRUE(host->Load1());
}

}  // namespace
}  // namespace vek::system
