// The neighbours of the position pipeline for its tests: the device service
// (names and user data by uid, the device search of DeviceWorld), the
// settings cache ("open.tag.location.output"), maps, fences, the open-API
// push, a bus of its own and a frame sink, all recording what reached them
// in one ordered log ("push", "event", "frame"). Installs the services in
// the registry for its lifetime. Single-threaded set-up; the recorders are
// thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "internal/eventbus/location_pos/location_pos.h"
#include "internal/location/logic/pipeline.h"
#include "internal/location/logic/testing/device_world.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_fence.h"
#include "internal/service/testing/fake_space_map.h"

namespace vek::location::testing {

// What reached the outputs, in order.
class OutputLog {
 public:
  void Add(std::string what, std::string text);
  std::vector<std::string> Order() const;
  std::vector<std::string> Texts(const std::string& what) const;
  std::vector<Json> Parsed(const std::string& what) const;
  size_t Count(const std::string& what) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The settings cache with "open.tag.location.output" only: QueryCacheConfig
// answers `value` (none when null); `fail` makes it fail. Other operations
// answer 58. Set up before use; then read-only.
class Settings final : public IConfig {
 public:
  Json value;
  bool fail = false;

  Status QueryCacheConfig(const Context&, const system::QueryConfigInput& in,
                          system::QueryConfigOutput& out) override;
  Status Add(const Context&, const system::AddConfigInput&) override;
  Status DeleteConfig(const Context&,
                      const system::DeleteConfigInput&) override;
  Result<system::LoadConfigOutput> LoadConfig(
      const Context&, const system::LoadConfigInput&) override;
  Result<system::QueryConfigOutput> QueryConfig(
      const Context&, const system::QueryConfigInput&) override;
  Status UpsetConfig(const Context&, const system::UpsetConfigInput&) override;
};

class PushLog;

class PipelineWorld {
 public:
  PipelineWorld();
  ~PipelineWorld();

  // The setting "open.tag.location.output"; null: absent.
  void SetOutput(Json value);
  void FailSettings(bool fail);
  void Name(const std::string& uid, std::string name, Json user_data = {});
  // Whether the open API says it has a target (it does unless told).
  void SetOpenApiTarget(bool has);

  FakeClock clock;
  DeviceWorld devices;
  std::shared_ptr<vek::testing::FakeSpaceMap> maps;
  std::shared_ptr<vek::testing::FakeFence> fences;
  OutputLog out;
  TaskPool pool;
  Bus bus{pool};
  location_pos::Topic topic = location_pos::NewTopic(bus);
  // The events published, in order.
  std::vector<location_pos::Msg> Events() const;
  FrameSink Frames();
  // The open-API pushes (uid, message, debug flag), in order.
  std::vector<open_api::PushJsonInput> PushInputs() const;

 private:
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<PushLog> pushes_;
  mutable std::mutex events_mu_;
  std::vector<location_pos::Msg> events_;  // guarded by events_mu_
  std::mutex names_mu_;
  std::map<std::string, iot::model::DeviceNameAndUserData> names_;
  service::ScopedOverride<IDevice> device_override_;
  service::ScopedOverride<IConfig> config_override_;
  service::ScopedOverride<ISpaceMap> map_override_;
  service::ScopedOverride<IFence> fence_override_;
  service::ScopedOverride<IOpenApi> open_api_override_;
};

}  // namespace vek::location::testing
