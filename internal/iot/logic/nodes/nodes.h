// sNodes, the INodes of this console.
//
// Serial nodes are not supported here: opening, closing and listing ports
// answer kNotSupported (59).
//
// Raw-traffic recording: one recording at a time, process-wide, claimed by
// a set-if-absent of the memory-store entry "iot_node_recording" (3 s,
// renewed every second by the recording's task). The entry holds the JSON
// text of {"startTime", "duration", "deviceUids" (left out when none),
// "token"}; "{}" between the claim and the fill. The token is drawn at each
// start: the task renews, and finally removes, the entry only while it still
// holds its own token, and it closes only its own recorder, so a stop
// followed at once by a new start never ends the new recording.
//
// Thread-safe: the memory store is the only shared state; the recording
// task is a chain of delay-queue entries, one a second, that holds no lock
// and no thread while it waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/utils/executor/task_pool.h"
#include "internal/service/nodes.h"

namespace vek::iot::nodes {

inline constexpr char kRecordingKey[] = "iot_node_recording";
inline constexpr char kRecordingInProgress[] = "Recording in progress";
inline constexpr char kRecorderKey[] = "vek_recorder";
// The topics the recorder subscribes to.
inline const std::vector<std::string> kRecordTopics = {"vek_ccp_trx",
                                                       "vek_blink_rx"};

// A started recorder process.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual pid_t Pid() const = 0;
  // Kills the process (and unregisters it); harmless once it has ended.
  virtual void Close() = 0;
};

// Starts the recorder with `args` (killing an earlier one first). The
// composition root starts the bundled program from the bin directory.
using StartRecorderFn = std::function<Result<std::shared_ptr<Recorder>>(
    const Context&, const std::vector<std::string>& args)>;

struct NodesDeps {
  cache::Cache cache;
  const Clock& clock;
  // The record directory (created when missing at a start).
  std::function<std::string(const Context&)> record_dir{};
  // The broker address (host:port) handed to the recorder.
  std::function<std::string(const Context&)> mq_addr{};
  // Null: every start fails with kOperationFailed.
  StartRecorderFn start_recorder{};
  // The pause between two checks of the recording task, as an entry of a
  // delay queue; the stop (a refusal, or a pause ended by it) closes the
  // recorder and ends the task. Null: the default pool's, on the process
  // stop.
  RunAfterFn after{};
};

class sNodes final : public INodes {
 public:
  // Without recording: every recording operation fails as its store or
  // recorder would (for the serial-node routes alone).
  sNodes();
  explicit sNodes(NodesDeps deps);

  Status Close(const Context& ctx, const std::string& type,
               const std::string& config) override;
  Result<vek::nodes::RecordFile> DownloadRecordFile(
      const Context& ctx) override;
  Status Open(const Context& ctx, const std::string& type,
              const std::string& config) override;
  Result<std::vector<std::string>> QuerySerialPort(const Context& ctx) override;
  Result<vek::nodes::RecordStatus> RecordStatus(const Context& ctx) override;
  // The recorder gets "--log_level info --mq_addr <addr> --data_dir <record
  // directory> --topics vek_ccp_trx vek_blink_rx"; the device list is only
  // kept in the state. A failure after the claim leaves the entry to expire.
  Status StartRecord(const Context& ctx, int32_t duration,
                     const std::vector<std::string>& device_uids) override;
  Status StopRecord(const Context& ctx) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Registers `nodes` in the service registry.
void RegisterNodes(std::shared_ptr<sNodes> nodes);

}  // namespace vek::iot::nodes
