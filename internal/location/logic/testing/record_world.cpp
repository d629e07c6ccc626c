/*
 * Builds a position recorder on test doubles and drives it by hand. The recorder hands over its
 * per-second tasks, which wait in tasks_ until Tick runs them, so a recorded second passes only on
 * request. Publish feeds the topic; Lines and Files read back what landed under Dir.
 */
#include "internal/location/logic/testing/record_world.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace vek::location::testing {

RecordWorld::RecordWorld() : device_override_(devices.fake()) {
  setenv("TZ", "UTC", 1);
  tzset();
  RecorderOptions opts;
  opts.store = &store;
  opts.directory = [this](const Context&) { return Dir(); };
  opts.run_every_second = [this](std::function<bool()> tick) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(tick));
  };
  recorder = std::make_unique<PosRecorder>(clock, topic, std::move(opts));
}

size_t RecordWorld::Tick() {
  std::vector<std::function<bool()>> tasks;
  {
    // The tasks run outside mu_, since one that starts another recording would lock it again in
    // run_every_second.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  std::vector<std::function<bool()>> live;
  for (auto& t : tasks) {
    if (t()) live.push_back(std::move(t));
  }
  std::lock_guard lock(mu_);
  for (auto& t : live) tasks_.push_back(std::move(t));
  return tasks_.size();
}

void RecordWorld::Publish(const std::string& uid, Json data) {
  topic.Publish(std::make_shared<const location_pos::PosEvent>(
      location_pos::PosEvent{uid, std::move(data)}));
}

std::vector<std::string> RecordWorld::Lines(const std::string& name) const {
  std::ifstream in(std::filesystem::path(Dir()) / name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> RecordWorld::Files() const {
  std::vector<std::string> out;
  // With ec, a directory that does not exist gives an empty list instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vek::location::testing
