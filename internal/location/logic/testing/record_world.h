// A position recorder over test doubles: a fake clock, a memory store on it,
// a temporary recording directory, a bus of its own, the device service of
// DeviceWorld in the registry, and a hand-driven recording task (Tick runs
// one second of every live task). Local time is UTC for the lifetime of the
// world. Set-up single-threaded; Publish may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "common/testing/temp_dir.h"
#include "internal/location/logic/record.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/service/services.h"

namespace vek::location::testing {

class RecordWorld {
 public:
  RecordWorld();

  // Runs one second of every recording task; returns how many still run.
  size_t Tick();
  // Publishes one position of `uid` on "location_pos".
  void Publish(const std::string& uid, Json data);
  std::string Dir() const { return dir.File("record"); }
  // The lines of a recording file.
  std::vector<std::string> Lines(const std::string& name) const;
  std::vector<std::string> Files() const;

  Context ctx;
  FakeClock clock;
  // Without the sweeper thread: expired keys read as absent all the same.
  cache::Cache store{cache::AdapterMemory::Create(clock, false)};
  vek::testing::TempDir dir;
  DeviceWorld devices;
  TaskPool pool;
  Bus bus{pool};
  location_pos::Topic topic = location_pos::NewTopic(bus);
  std::unique_ptr<PosRecorder> recorder;

 private:
  std::mutex mu_;
  std::vector<std::function<bool()>> tasks_;  // guarded by mu_
  service::ScopedOverride<IDevice> device_override_;
};

}  // namespace vek::location::testing
