// The service interface of the serial nodes and raw-traffic recording.
// Implementations are registered through services.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/context.h"
#include "common/core/error.h"

namespace vek {

namespace nodes {

// The state of the raw-traffic recorder. An idle recorder has every member
// empty (its JSON is {}).
struct RecordStatus {
  bool recording = false;
  int64_t start_time = 0;      // Unix seconds
  int64_t duration = 0;        // seconds recorded so far
  int64_t total_duration = 0;  // the requested length, seconds
  std::vector<std::string> device_uids;
};

// The newest recording: its path on this machine and its download name.
struct RecordFile {
  std::string path;
  std::string name;
  bool is_dir = false;  // a directory, to be zipped before it is served
};

}  // namespace nodes

class INodes {
 public:
  virtual ~INodes() = default;

  // Closes the node of `type` described by `config` (JSON text).
  virtual Status Close(const Context& ctx, const std::string& type,
                       const std::string& config) = 0;
  // The newest recording of the record directory. kOperationFailed (60)
  // "record file not found" when there is none.
  virtual Result<nodes::RecordFile> DownloadRecordFile(const Context& ctx) = 0;
  // Opens the node of `type` described by `config` (JSON text).
  virtual Status Open(const Context& ctx, const std::string& type,
                      const std::string& config) = 0;
  // The names of the serial ports of the host.
  virtual Result<std::vector<std::string>> QuerySerialPort(
      const Context& ctx) = 0;
  // The recorder's state; kOperationFailed when it cannot be read.
  virtual Result<nodes::RecordStatus> RecordStatus(const Context& ctx) = 0;
  // Starts recording for `duration` seconds. kOperationFailed (60)
  // "Recording in progress" while one is claimed or running; 60 with the
  // cause when the record directory or the recorder cannot be made.
  virtual Status StartRecord(const Context& ctx, int32_t duration,
                             const std::vector<std::string>& device_uids) = 0;
  // Ends the running recording (its task stops the recorder within about a
  // second).
  virtual Status StopRecord(const Context& ctx) = 0;
};

}  // namespace vek
