// PosRecorder: position recording to CSV, one recording at a time for the
// whole installation.
//
// The running state is the memory-store key "location.device.recording"
// (time-to-live 3 s, renewed every second while the recording runs) holding
// {"startTime", "duration", "deviceUids", "recordId"}; "{}" while a start is
// still checking its input. Rows come from "location_pos" through the named
// handler "record-pos" and go to "record/pos-YYYYMMDDhhmmss.csv" (local start
// time) under the data directory, through a 4096-byte buffer flushed every
// second: header "UID,name,time,x,y,z,mapId", then one row per position of a
// recorded device.
//
// Each recording is an object with its own id. Its handler and its task hold
// it, and drop rows and end once it is closed; a task ends on its own
// recording's stop, end or replacement, and unsubscribes "record-pos" or
// removes the key only while they still belong to its recording, so a stop
// followed at once by a new start never loses the new recording's rows,
// handler or key. Two recordings started in the same second never share a
// file: the later one is named after the next free second.
//
// Thread-safe: mu_ guards the current recording; each recording's own lock
// guards its file, buffer and closed flag (rows from several publishing
// threads, the flush of its task). No lock is held while the store or the
// bus is called, except a recording's lock around its own file writes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/cache/cache.h"
#include "common/core/clock.h"
#include "common/core/context.h"
#include "common/core/error.h"
#include "internal/eventbus/location_pos/location_pos.h"
#include "internal/iot/model/device.h"
#include "internal/location/model/tools.h"

namespace vek::location {

inline constexpr char kRecordingKey[] = "location.device.recording";
inline constexpr char kRecordHandler[] = "record-pos";

struct RecorderOptions {
  // The memory store of the recording key; null: the process-wide store.
  cache::Cache* store = nullptr;
  // The recording directory; empty: "record" under the data directory.
  std::function<std::string(const Context&)> directory;
  // Runs `tick` once a second on a task of its own until it returns false;
  // empty: entries of the default pool's delay queue (the recorder's clock
  // is the process clock then).
  std::function<void(std::function<bool()> tick)> run_every_second;
};

class PosRecorder {
 public:
  // `clock` (wall time for the start time, the rows and the end; the
  // default task's second) must outlive every recording.
  PosRecorder(const Clock& clock, location_pos::Topic topic,
              RecorderOptions opts);
  ~PosRecorder();

  Status StartRecord(const Context& ctx, const StartDeviceRecordInput& in);
  Status StopRecord(const Context& ctx);
  Result<LoadDeviceRecordStatusOutput> RecordStatus(const Context& ctx);
  Result<DownloadDeviceRecordOutput> DownloadRecordFile(const Context& ctx);

  class Recording;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The text of a CSV number: the shortest round-trip digits, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or 6
// or more: 1e-05, 1.234567e+06.
std::string CsvNumber(double v);
// Unix seconds of a recording file name's start time ("pos-" + fourteen
// digits of local time + ".csv", anywhere in the name); none when the name
// has no such time or the time is not after 1970.
std::optional<int64_t> RecordFileTime(std::string_view name);

}  // namespace vek::location
