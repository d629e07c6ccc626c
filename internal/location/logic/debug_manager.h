// DebugManager: the tags and anchors selected for location debugging. The
// position pipeline asks it on every event whether the tag is debugged; the
// debug service replaces the choice. Empty at start, kept in memory only.
//
// Thread-safe: mu_ (a read-write lock) guards every member; readers (every
// position) share it, Update takes it alone. The anchor list is held as an
// immutable shared list, so a reader copies a pointer, not the list.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/iot/model/device.h"

namespace vek::location {

using DeviceList = std::vector<iot::model::Device>;

class DebugManager {
 public:
  struct Debugged {
    bool debugged = false;
    // The debugged anchors; null unless the tag is debugged.
    std::shared_ptr<const DeviceList> anchors;
  };
  struct Choice {
    int64_t map_id = 0;
    int64_t area_id = 0;
    std::vector<std::string> tag_uids;     // in no fixed order
    std::vector<std::string> anchor_uids;  // in list order
  };

  // Whether `uid` is among the debugged tags.
  Debugged Debugging(std::string_view uid) const;
  // Replaces the whole choice.
  void Update(int64_t map_id, int64_t area_id,
              const std::vector<std::string>& tag_uids, DeviceList anchors);
  Choice Status() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };

  mutable std::shared_mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> tags_;
  std::shared_ptr<const DeviceList> anchors_ =
      std::make_shared<const DeviceList>();
  int64_t area_id_ = 0;
  int64_t map_id_ = 0;
};

}  // namespace vek::location
