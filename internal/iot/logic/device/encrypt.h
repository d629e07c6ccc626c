// The radio key rollout: while the lock "device.encrypt.doing" lives (3 s,
// renewed after every cycle), the service "UwbEncryptReq" {"oldKey",
// "newKey"} goes out once a second, to the devices named at the start
// (without awaiting replies) or, with none named, by multicast through every
// online gateway of kind 1.
//
// The keys come only from the start's input and are never logged. A key
// shorter than 32 bytes is padded on its right with '0' to 32; an empty old
// key too, an empty new key stays empty; 32 bytes or more go out as given.
//
// Memory store: "device.encrypt.doing" (1, the rollout's lifetime) and the
// hash "device.encrypt.status", emptied at each start and given the field
// "deviceUids" (the target list). The status lists every other field as a
// device with its status; the field "deviceUids" is not a device and is
// skipped, so a rollout just started lists none.
//
// Thread-safe: the lock key makes starts exclusive; the cycles hold no lock
// of their own and call the device service and the callback registry. A
// waiting rollout holds no thread: each cycle is a task of the delay queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/utils/executor/task_pool.h"
#include "internal/iot/protocol/handler/callbacks.h"
#include "internal/service/device.h"

namespace vek::iot::device {

inline constexpr char kEncryptDoingKey[] = "device.encrypt.doing";
inline constexpr char kEncryptStatusKey[] = "device.encrypt.status";
inline constexpr char kEncryptCallback[] = "encrypt";
inline constexpr char kEncryptService[] = "UwbEncryptReq";
inline constexpr char kEncryptingInProgress[] = "Encrypting in progress";
inline constexpr char kPartDeviceNotOnline[] =
    "part device not exist or not online";

struct StartDeviceEncryptInput {
  std::string OldKey;
  std::string NewKey;
  std::vector<std::string> DeviceUids;
  bool EmptyAsAllOnline = false;  // not read: an empty list means multicast
};

struct EncryptDevice {
  std::string Uid;
  std::string Name;
  int64_t Status = 0;  // 0 in progress, 1 succeeded, 2 failed
};

struct EncryptStatus {
  std::vector<EncryptDevice> Devices;
  bool Doing = false;
};

// `key` padded for the wire (see above); `pad_empty` pads an empty key too.
std::string PadEncryptKey(const std::string& key, bool pad_empty);

struct EncryptDeps {
  cache::Cache cache;
  const Clock& clock;
  // The device service that searches and sends; must outlive the rollout.
  IDevice& device;
  // Where the "encrypt" event callback is registered; must outlive it.
  handler::Callbacks& callbacks;
  // The pause before each cycle, as an entry of a delay queue; the stop
  // (a refusal, or a pause ended by it) ends the rollout. Null: the default
  // pool's, on the process stop.
  RunAfterFn after{};
};

class EncryptRollout {
 public:
  explicit EncryptRollout(EncryptDeps deps);

  // Errors: kOperationFailed "Encrypting in progress" while a rollout runs
  // (or its lock has not expired); kInvalidParameter "part device not exist
  // or not online" when the named devices are not all online (also for a
  // repeated uid); the store's and the search's errors unchanged. After a
  // failure the lock is left to expire (3 s).
  Status Start(const Context& ctx, const StartDeviceEncryptInput& in);
  // Removes the lock; the running rollout ends at its next wake-up, after
  // at most one more cycle.
  Status Stop(const Context& ctx);
  // Fills `out` (cleared first). kOperationFailed wrapping a store error on
  // the lock; a read error of the status hash is returned as it is, with
  // `out.Doing` already filled from the lock.
  Status Read(const Context& ctx, EncryptStatus& out);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace vek::iot::device
