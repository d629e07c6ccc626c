/*
 * Records device positions to a CSV file, with a key in the memory store as the switch that keeps
 * a recording alive. StartRecord claims the key, checks the devices, opens a file, subscribes a
 * handler and starts a task that ticks once a second. Published positions reach Recording::Row,
 * which appends to a buffer; the tick writes the buffer out, renews the key and calls Finish when
 * the key is gone, names another recording or the time is up. StopRecord only removes the key, so
 * the file is closed by a later tick or by the next start. Status is read from the key alone, and
 * the download picks the newest file by the time in its name.
 */
#include "internal/location/logic/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/core/cause.h"
#include "common/core/log.h"
#include "common/text/float_text.h"
#include "common/utils/csv/csv.h"
#include "common/utils/executor/task_pool.h"
#include "common/utils/json/encode.h"
#include "common/utils/json/parse.h"
#include "internal/location/logic/helpers.h"
#include "utility/options/options.h"

namespace vek::location {

namespace fs = std::filesystem;

namespace {

// Life of the key between renewals. If the ticks cease, the key lapses after this time and a new
// start can claim it.
constexpr auto kTtl = std::chrono::seconds(3);
// Seconds; StartRecord raises shorter requests to this.
constexpr int32_t kMinDuration = 5;
// A threshold, not a cap: the row that crosses it is appended whole before the buffer is written
// out.
constexpr size_t kBufferSize = 4096;
// How many following seconds a start tries when its file name is taken.
constexpr int kNameAttempts = 60;

// Uses localtime_r because rows are formatted on several publishing threads at once, and localtime
// shares one static result.
std::tm LocalTime(int64_t sec) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(sec);
  localtime_r(&t, &tm);
  return tm;
}

// RecordFileTime reads this name back, so the two must change together.
std::string FileName(int64_t sec) {
  const std::tm tm = LocalTime(sec);
  char buf[32];
  std::strftime(buf, sizeof buf, "pos-%Y%m%d%H%M%S.csv", &tm);
  return buf;
}

// Local time with milliseconds: 1007 ms is second 1 with ".007" after it.
void AppendRowTime(std::string& out, int64_t ms) {
  const std::tm tm = LocalTime(ms / 1000);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out.append(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  out += frac;
}

// 60 whose message names the kind of the failure; the path stays in the
// log.
Error Failed(const char* message, std::error_code ec, const std::string& path) {
  return WithPlainCause(Code::kOperationFailed, message, ec,
                        path + ": " + ec.message());
}

// The recording id of the key's value; 0 for the placeholder or anything
// else.
uint64_t RecordIdOf(const std::optional<Var>& value) {
  if (!value) return 0;
  auto doc = utils::ParseJson(value->String());
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("recordId");
  // Real ids start at 1, since StartRecord increments next_id before using it, so the 0 returned
  // here matches no recording.
  return it != doc->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

std::string CsvNumber(double v) {
  return text::FloatText(v, text::FixedRange{-4, 6});
}

std::optional<int64_t> RecordFileTime(std::string_view name) {
  const size_t start = name.find("pos-");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t digits = start + 4;
  // For "pos-20240309070502.csv" digits is 4 and end is 18, which gives the 14 characters required
  // below.
  const size_t end = name.find(".csv", digits + 1);
  if (end == std::string_view::npos || end - digits != 14) return std::nullopt;
  int v[6];
  // The widths add up to the 14 characters just checked, so `at` can't run past them.
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = digits;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int k = 0; k < widths[i]; ++k, ++at) {
      const char c = name[at];
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 ||
      v[4] > 59 || v[5] > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // Lets mktime work out from the local zone whether daylight saving applies.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // A day past the month's end is normalised by mktime: not a valid name.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != v[2] || t <= 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

// One recording: its devices, its file and buffer. `mu` guards fd, buffer
// and closed; stop is atomic.
class PosRecorder::Recording {
 public:
  // Takes ownership of the open fd. The header line goes into the buffer first, so even a
  // recording without rows gets it at the first write-out.
  Recording(uint64_t id, int64_t start_time, int32_t duration,
            std::unordered_map<std::string, iot::model::Device> devices, int fd,
            const Clock& clock)
      : id_(id),
        start_time_(start_time),
        duration_(duration),
        devices_(std::move(devices)),
        clock_(clock),
        fd_(fd) {
    buffer_.reserve(kBufferSize * 2);
    buffer_ = "UID,name,time,x,y,z,mapId\n";
  }
  ~Recording() { Close(); }

  uint64_t id() const { return id_; }
  int64_t start_time() const { return start_time_; }
  int32_t duration() const { return duration_; }
  bool stopped() const { return stop_.load(); }
  bool closed() const {
    std::lock_guard lock(mu_);
    return fd_ < 0;
  }

  // Writes the row of a recorded device; other devices are passed over. A
  // position with fewer than three numbers throws (the topic's guard logs
  // it).
  void Row(const location_pos::PosEvent& e) {
    // devices_ never changes after construction, so this lookup needs no lock.
    auto dev = devices_.find(e.uid);
    if (dev == devices_.end()) return;
    const Json* pos = nullptr;
    const Json* map_id = nullptr;
    if (e.data.is_object()) {
      if (auto it = e.data.find("pos"); it != e.data.end()) pos = &*it;
      if (auto it = e.data.find("mapId"); it != e.data.end()) map_id = &*it;
    }
    if (!pos || !pos->is_array() || pos->size() < 3) {
      throw std::runtime_error("record pos needs three numbers");
    }
    double xyz[3];
    for (int i = 0; i < 3; ++i) xyz[i] = Var((*pos)[i]).Float64();
    const int64_t map = map_id ? Var(*map_id).Int64() : 0;
    // The row carries the recorder's own clock, not a time from the event.
    const int64_t now = clock_.NowMs();

    std::lock_guard lock(mu_);
    // Checked under the lock that Close holds, so a row can't be written to a descriptor number
    // the system has since given to another file.
    if (fd_ < 0) return;  // closed: a late row
    utils::csv::AppendField(buffer_, dev->second.Uid);
    buffer_ += ',';
    utils::csv::AppendField(buffer_, dev->second.Name);
    buffer_ += ',';
    AppendRowTime(buffer_, now);
    for (double v : xyz) {
      buffer_ += ',';
      buffer_ += CsvNumber(v);
    }
    buffer_ += ',';
    buffer_ += std::to_string(map);
    buffer_ += '\n';
    if (buffer_.size() >= kBufferSize) WriteOutLocked();
  }

  void Flush() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) WriteOutLocked();
  }

  // May be called repeatedly: Finish, the next StartRecord and the destructor all do so, and later
  // calls see -1 and return. Buffered rows are written before the descriptor goes.
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    WriteOutLocked();
    ::close(fd_);
    fd_ = -1;
  }

  void Stop() { stop_.store(true); }

 private:
  // The caller holds mu_ and has checked that fd_ is open.
  void WriteOutLocked() {
    size_t done = 0;
    // write may take only part: if 4000 of 4100 bytes go out, the next pass offers the last 100.
    while (done < buffer_.size()) {
      const ssize_t n =
          ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        VLOG_ERROR("write record file err {}", std::strerror(errno));
        // Makes the next Tick end the recording.
        stop_.store(true);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Also cleared after a failure, so unwritten rows are dropped and the buffer can't keep
    // growing.
    buffer_.clear();
  }

  const uint64_t id_;
  const int64_t start_time_;
  const int32_t duration_;
  const std::unordered_map<std::string, iot::model::Device> devices_;
  const Clock& clock_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  int fd_;              // guarded by mu_; -1 once closed
  std::string buffer_;  // guarded by mu_
};

// The state behind PosRecorder, held by shared_ptr because each task's tick keeps it too and may
// outlive the recorder object.
struct PosRecorder::Shared {
  const Clock& clock;
  location_pos::Topic topic;
  RecorderOptions opts;
  std::mutex mu;
  // Null before the first start and after the last recording has finished by itself.
  std::shared_ptr<Recording> current;  // guarded by mu: the last started
  uint64_t next_id = 0;                // guarded by mu

  cache::Adapter& store() const {
    return *(opts.store ? *opts.store : cache::Default()).GetAdapter();
  }
  std::string Directory(const Context& ctx) const {
    return opts.directory ? opts.directory(ctx)
                          : options::GetRecordLocationPath(ctx);
  }

  // One second of the recording's task; false when it has ended.
  bool Tick(const std::shared_ptr<Recording>& rec) {
    Context ctx;
    if (rec->closed()) return Finish(ctx, rec);
    auto value = store().Get(ctx, kRecordingKey);
    // A store error counts as present.
    if (value && (!*value || RecordIdOf(*value) != rec->id())) {
      // Three cases end here: the key was removed or lapsed, it holds "{}" from a start still
      // checking its input, or it names a newer recording.
      return Finish(ctx, rec);
    }
    // Strictly greater: with start 100 and duration 5, a tick at 105 goes on and one at 106 ends.
    // This comes before the renewal, so a finished recording doesn't prolong its key.
    if (clock.NowSec() > rec->start_time() + rec->duration() ||
        rec->stopped()) {
      return Finish(ctx, rec);
    }
    (void)store().UpdateExpire(ctx, kRecordingKey, kTtl);
    rec->Flush();
    return true;
  }

  // Ends the recording: its file is closed; the handler and the key are
  // removed only while they are still its own.
  bool Finish(const Context& ctx, const std::shared_ptr<Recording>& rec) {
    // Held throughout, so StartRecord can't install a new recording between the comparison with
    // current and the Unsubscribe.
    std::lock_guard lock(mu);
    if (current == rec) {
      topic.Unsubscribe(kRecordHandler);
      // Read again because a stop and a new start may have put "{}" or another id there; that key
      // must stay.
      auto value = store().Get(ctx, kRecordingKey);
      if (value && RecordIdOf(*value) == rec->id()) {
        (void)store().Remove(ctx, {kRecordingKey});
      }
      current.reset();
    }
    // Outside the condition, so that a replaced recording is closed as well. The false returned
    // next serves as the tick's own result.
    rec->Close();
    return false;
  }

  void RunTask(const std::shared_ptr<Recording>& rec,
               const std::shared_ptr<Shared>& self) {
    // Captures both shared pointers, which keep the state and the recording alive between ticks.
    auto tick = [self, rec] {
      try {
        return self->Tick(rec);
      } catch (const std::exception& e) {
        // An exception ends the recording instead of escaping into whatever runs the tick.
        VLOG_ERROR("device record pos exception: {}", e.what());
        Context ctx;
        return self->Finish(ctx, rec);
      }
    };
    if (opts.run_every_second) {
      // The runner must not call the tick before it returns: StartRecord holds mu here, and Finish
      // would wait for it forever.
      opts.run_every_second(std::move(tick));
      return;
    }
    auto ticker = std::make_shared<Ticker>(
        Ticker{std::move(tick), self->clock.MonotonicNow()});
    Ticker::Next(self->clock, ticker);
  }

  // The default second of a recording: entries of the default pool's delay
  // queue at whole seconds from the start, so a waiting recording holds no
  // thread and a slow tick does not shift the later ones.
  struct Ticker {
    std::function<bool()> tick;
    Clock::Monotonic next;

    static void Next(const Clock& clock, const std::shared_ptr<Ticker>& t) {
      // Counted from the planned time, not from now: if the tick due at 11.0 ends at 11.3, the
      // next is due at 12.0 and left is 0.7 s.
      t->next += std::chrono::seconds(1);
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          t->next - clock.MonotonicNow());
      DefaultTaskPool().RunAfter(left, [&clock, t] {
        // The chain ends when the tick returns false: nothing is queued again, and the last
        // reference to the Ticker goes with this entry.
        if (t->tick()) Next(clock, t);
      });
    }
  };
};

PosRecorder::PosRecorder(const Clock& clock, location_pos::Topic topic,
                         RecorderOptions opts)
    : shared_(
          std::make_shared<Shared>(clock, std::move(topic), std::move(opts))) {}

// Doesn't end a running recording, which goes on for as long as its tick is held.
PosRecorder::~PosRecorder() = default;

Status PosRecorder::StartRecord(const Context& ctx,
                                const StartDeviceRecordInput& in) {
  Shared& s = *shared_;
  // Setting the key only if absent lets a single start through. The error returns below leave "{}"
  // in place until it expires, so another try can be refused for up to kTtl.
  auto taken = s.store().SetIfNotExist(ctx, kRecordingKey, "{}", kTtl);
  if (!taken || !*taken) {
    return Error(Code::kOperationFailed, "Recording in progress");
  }
  const std::string dir = s.Directory(ctx);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failed("create record directory failed", ec, dir);

  ASSIGN_OR_RETURN(std::vector<iot::model::Device> found,
                   detail::SearchByUids(ctx, in.DeviceUids));
  // One missing device refuses the whole start.
  if (found.size() != in.DeviceUids.size()) {
    return Error(Code::kInvalidParameter,
                 "part device not exist or not online");
  }
  std::unordered_map<std::string, iot::model::Device> devices;
  // The pair builds its key before its value, so Uid is copied before d is moved from.
  for (auto& d : found) devices.emplace(d.Uid, std::move(d));

  const int64_t start = s.clock.NowSec();
  const int32_t duration = std::max(in.Duration, kMinDuration);

  // Kept to the end of the function, so the old recording's Finish sees either the old state or
  // the complete new one.
  std::lock_guard lock(s.mu);
  // The previous recording was stopped (its key is gone): close its file
  // before this one is made.
  if (s.current) {
    s.current->Close();
    s.current.reset();
  }
  const uint64_t id = ++s.next_id;
  Json record = {{"startTime", start},
                 {"duration", duration},
                 {"deviceUids", in.DeviceUids},
                 {"recordId", id}};
  // Replaces the placeholder and restarts its time-to-live. From now on the old task finds a
  // foreign id and ends.
  RETURN_IF_ERROR(s.store().Set(ctx, kRecordingKey,
                                utils::JsonMustEncodeString(record), kTtl));

  int fd = -1;
  int err = 0;
  std::string path;
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    path = (fs::path(dir) / FileName(start + i)).string();
    // O_EXCL makes the open fail on an existing file, so an earlier recording is never
    // overwritten. If the name for 07:05:02 is taken, 07:05:03 is tried; only the name moves, the
    // start time stays.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Saved at once, since later calls may change errno.
    err = errno;
    // Other errors, such as a missing permission, wouldn't go away with another name.
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    return Failed("create record file failed",
                  std::error_code(err, std::generic_category()), path);
  }

  // The descriptor now belongs to rec, whose destructor closes it if nothing else does.
  auto rec = std::make_shared<Recording>(id, start, duration,
                                         std::move(devices), fd, s.clock);
  s.current = rec;
  location_pos::Subscribe(
      s.topic, kRecordHandler,
      [rec](const location_pos::PosEvent& e) { rec->Row(e); });
  s.RunTask(rec, shared_);
  return OkStatus();
}

// Returns before the recording has ended: rows are still accepted until its next tick finds the
// key gone, or a new start closes the file.
Status PosRecorder::StopRecord(const Context& ctx) {
  RETURN_IF_ERROR(shared_->store().Remove(ctx, {kRecordingKey}));
  return OkStatus();
}

Result<LoadDeviceRecordStatusOutput> PosRecorder::RecordStatus(
    const Context& ctx) {
  auto value = shared_->store().Get(ctx, kRecordingKey);
  if (!value) {
    return WithPlainCause(Code::kOperationFailed, "read record status failed",
                          value.error());
  }
  LoadDeviceRecordStatusOutput out;
  if (!*value) return out;
  auto doc = utils::ParseJson((*value)->String());
  // The empty object is a start still checking its input and doesn't count as a recording.
  if (!doc || !doc->is_object() || doc->empty()) return out;
  out.Recording = true;
  out.StartTime = Var(doc->value("startTime", Json())).Int64();
  // Elapsed seconds, not the planned length: start 1000 and now 1012 give 12.
  out.Duration = shared_->clock.NowSec() - out.StartTime;
  out.TotalDuration = Var(doc->value("duration", Json())).Int64();
  if (auto it = doc->find("deviceUids"); it != doc->end() && it->is_array()) {
    for (const Json& u : *it) out.DeviceUids.push_back(Var(u).String());
  }
  return out;
}

// Goes by the time in the name, not the modification time. A running recording's file counts too,
// with the rows written out so far.
Result<DownloadDeviceRecordOutput> PosRecorder::DownloadRecordFile(
    const Context& ctx) {
  const std::string dir = shared_->Directory(ctx);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return Error(Code::kOperationFailed, "record file not found");
  }
  if (ec) return Failed("list record files failed", ec, dir);
  std::string best;
  int64_t best_time = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failed("list record files failed", ec, dir);
    const std::string name = it->path().filename().string();
    auto t = RecordFileTime(name);
    // Names without a valid time are skipped, and on equal times the first one listed stays.
    if (t && *t > best_time) {
      best_time = *t;
      best = name;
    }
  }
  if (best.empty()) {
    return Error(Code::kOperationFailed, "record file not found");
  }
  const fs::path path = fs::path(dir) / best;
  (void)fs::status(path, ec);
  if (ec) return Failed("read record file failed", ec, path.string());
  return DownloadDeviceRecordOutput{path.string(), best};
}

}  // namespace vek::location
