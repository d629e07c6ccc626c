// The records of the status-report and gateway-choice operations of the
// device service. Durations are whole seconds as the packet processor and
// the sender pass them (e.g. 15 s for "DirectNodeType", 180 s for the
// reception window). No JSON form. Plain values, thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/core/var.h"
#include "internal/iot/model/device.h"

namespace vek::iot::model {

// One status document of (Uid, Source); kept in the memory store for Timeout
// and written to the status table behind the reports, at least once every
// SyncInterval.
struct UpdateStatusInput {
  std::string Uid;
  std::string Source;
  Json PartStatus;  // a JSON object; null or {} does nothing
  std::chrono::seconds Timeout{0};
  std::chrono::seconds SyncInterval{0};
};

struct LoadCacheSomeStatusInput {
  std::string Uid;
  std::string Source;
  std::chrono::seconds Timeout{0};  // not used
};

struct LoadCacheSomeStatusOutput {
  Json Record;  // the cached document; null when none
};

struct LoadSomeStatusInput {
  std::string Uid;
  std::vector<std::string> Sources;  // empty: every source
};

struct LoadSomeStatusOutput {
  std::vector<DeviceStatus> Records;  // newest first
};

// The paged status search: uids, sources, time window and paging request.
using SearchSomeStatusInput = SearchDeviceSomeStatusInput;
using SearchSomeStatusOutput = SearchDeviceSomeStatusOutput;

struct QueryProductInput {
  std::vector<std::string> Uids;  // empty: every stored device
};

struct QueryProductOutput {
  // Absent when no device was found (not an empty map).
  std::optional<std::map<std::string, DeviceProduct>> Records;
};

// Gateway GatewayUid heard message Cnt of the relayed device Uid.
struct UpdateGatewayStatusInput {
  std::string Uid;
  int64_t Cnt = 0;
  std::string GatewayUid;
  std::chrono::seconds Timeout{0};  // the reception window
};

struct LoadGatewayStatusInput {
  std::string Uid;
  std::chrono::seconds Timeout{0};  // the reception window
};

struct LoadGatewayStatusOutput {
  std::string GatewayUid;  // empty when no gateway heard the device
};

}  // namespace vek::iot::model
