// An in-memory device service for the location tests: a FakeDevice whose
// search, query, link, registration, parameter, shadow and service-call
// operations work on the devices, links, named parameter documents and
// shadows put in here. Parameter reads with defaults give an "AnchorParam"
// default to every uid not excluded by NoDefault. Any operation can be made
// to fail with a chosen error. Single-threaded tests only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/testing/fake_device.h"

namespace vek::location::testing {

class DeviceWorld {
 public:
  DeviceWorld();

  void AddDevice(const std::string& uid, DeviceType kind,
                 const std::string& name = "");
  // Devices are offline until set online.
  void SetOnline(const std::string& uid, bool online = true) {
    devices_[uid].Online = online;
  }
  // The stored "AnchorParam" of the uid (null: none stored).
  void SetParam(const std::string& uid, Json doc);
  Json Param(const std::string& uid) const;
  // The stored document `name` of the uid (null: none stored).
  void SetParam(const std::string& uid, const std::string& name, Json doc);
  Json Param(const std::string& uid, const std::string& name) const;
  // Every stored document as "uid/name", sorted.
  std::vector<std::string> ParamKeys() const;
  // Reads with defaults give the uid no "AnchorParam" default.
  void NoDefault(const std::string& uid) { no_default_.insert(uid); }
  void SetShadow(iot::model::DeviceShadow s);
  // Every stored shadow, by uid then name.
  std::vector<iot::model::DeviceShadow> Shadows() const;
  void Link(const std::string& a, const std::string& b);
  // The stored links as "one-two", lesser uid first, sorted.
  std::vector<std::string> Links() const;
  void SetUnsynced(std::set<std::string> uids) { unsynced_ = std::move(uids); }
  // The named operation answers `e` from now on.
  void Fail(const std::string& op, Error e) { failures_[op] = std::move(e); }
  bool Known(const std::string& uid) const { return devices_.count(uid) > 0; }
  DeviceType KindOf(const std::string& uid) const;

  const std::shared_ptr<vek::testing::FakeDevice>& fake() const {
    return fake_;
  }

 private:
  Status Failure(const std::string& op) const;

  std::shared_ptr<vek::testing::FakeDevice> fake_;
  std::map<std::string, iot::model::Device> devices_;  // by uid
  std::map<std::pair<std::string, std::string>, Json> params_;
  std::map<std::pair<std::string, std::string>, iot::model::DeviceShadow>
      shadows_;
  std::set<std::string> no_default_;
  std::map<std::pair<std::string, std::string>, iot::model::LinkParam> links_;
  std::set<std::string> unsynced_;
  std::map<std::string, Error> failures_;
};

}  // namespace vek::location::testing
