// The records of the link and device-log operations of the device service.
// The log operations use AddDeviceLogInput, SearchDeviceLogInput and
// SearchDeviceLogOutput of device.h. No JSON form. Plain values,
// thread-compatible.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/iot/model/device.h"

namespace vek::iot::model {

struct QueryLinksInput {
  std::vector<std::string> Uids;  // empty: no links
};

struct QueryLinksOutput {
  std::vector<Link> Records;  // OneUid the lesser uid
};

struct UpsetLinksInput {
  std::vector<Link> Links;
};

// Device uid → (other uid → documents of the link): replaces every link of
// each listed device; a device mapped to an empty map loses all its links.
struct UpdateLinksForDeviceInput {
  std::map<std::string, std::map<std::string, LinkParam>> Links;
};

// Deletes every link of Uids, then adds Links, in one transaction.
struct DeleteAndAddLinksInput {
  std::vector<std::string> Uids;
  std::vector<Link> Links;
};

// The links to delete, either orientation.
struct DeleteLinksInput {
  std::vector<Link> Links;
};

// The hourly expiry of the device log takes no arguments.
struct DeleteExpiredLogInput {};

}  // namespace vek::iot::model
