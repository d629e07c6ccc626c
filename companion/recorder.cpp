/*
 * Turns a command line into a running recording: ParseRecorderFlags checks the words, and
 * RunRecorder creates the folder and file, connects to the broker and subscribes. From then on
 * data flows through the client's handlers into RecordFile::Write, which builds a frame with
 * AppendFrame and appends it to the file. Meanwhile the calling thread only waits for a stop
 * signal, so RunRecorder has to run as the body of Run, which blocks those signals. The handlers
 * and the final count share one RecordFile, guarded by its mutex.
 */
#include "companion/recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/mqtt/client/client.h"
#include "companion/program.h"

namespace vek::companion_program {
namespace {

// The largest length that fits the 2-byte topic length of a frame; a longer topic would have its
// length cut and readers would lose their place.
constexpr size_t kMaxTopic = 65535;

// Writes the low byte first whatever the machine's byte order: 0x0102 in 2 bytes becomes 02 01.
// Bits above `bytes` are dropped, so the caller must make sure that the value fits.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// Wall-clock time, so the stamps can step backwards when the system clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The recording file: frames are written whole, one write each.
class RecordFile {
 public:
  // Takes ownership of an open descriptor. The mutex member makes the class non-copyable, so the
  // descriptor is closed once.
  explicit RecordFile(int fd) : fd_(fd) {}
  ~RecordFile() { close(fd_); }
  void Write(std::string_view topic, std::string_view payload) {
    // Held from taking the time to the last byte, so frames of concurrent handlers cannot mix and
    // they are stamped in file order. It also protects the reused buffer.
    std::lock_guard lock(mu_);
    frame_.clear();
    AppendFrame(frame_, NowMs(), topic, payload);
    size_t done = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `done`.
    while (done < frame_.size()) {
      ssize_t n = write(fd_, frame_.data() + done, frame_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "recorder: write failed: %s\n", strerror(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
    // Reached only when the whole frame is written, so a failed message is not counted.
    ++frames_;
  }
  uint64_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string frame_;    // guarded by mu_
  uint64_t frames_ = 0;  // guarded by mu_
};

}  // namespace

Result<RecorderFlags> ParseRecorderFlags(const std::vector<std::string>& args) {
  RecorderFlags f;
  bool has_topics = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i], value;
    // A word that is not "--key=value" stays whole in `key`. "--topics=a" does split, so it skips
    // the list branch below and is refused as unknown.
    const bool inline_value = SplitInlineFlag(key, value);
    if (key == "--topics" && !inline_value) {
      // Takes words up to the next flag: "--topics a b --data_dir /x" gives a and b. A second
      // --topics adds to the list.
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        const std::string& t = args[++i];
        if (t.empty() || t.size() > kMaxTopic ||
            t.find('\0') != std::string::npos) {
          return Errorf(Code::kInvalidParameter, "bad topic \"{}\"", t);
        }
        f.topics.push_back(t);
      }
      has_topics = true;
      continue;
    }
    // Checked before the value is read, so the choice at the end of the loop can take whatever is
    // left as --data_dir.
    if (key != "--log_level" && key != "--mq_addr" && key != "--data_dir") {
      return Errorf(Code::kInvalidParameter, "unknown argument {}", args[i]);
    }
    if (!inline_value) {
      // A following word that begins with "--" counts as the next flag; such a value can only be
      // given as "--key=value".
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return Errorf(Code::kInvalidParameter, "{} needs a value", key);
      }
      value = args[++i];
    }
    if (value.empty()) {
      return Errorf(Code::kInvalidParameter, "{} needs a value", key);
    }
    (key == "--log_level" ? f.log_level
     : key == "--mq_addr" ? f.mq_addr
                          : f.data_dir) = value;
  }
  if (f.mq_addr.empty()) {
    return Error(Code::kMissingParameter, "--mq_addr is required");
  }
  if (f.data_dir.empty()) {
    return Error(Code::kMissingParameter, "--data_dir is required");
  }
  // "--topics" without a name ends here as a missing parameter, not as an invalid one.
  if (!has_topics || f.topics.empty()) {
    return Error(Code::kMissingParameter, "--topics needs at least one topic");
  }
  return f;
}

// The name has a resolution of one second, so two starts in the same second and folder share a
// file and append to it. The result is 34 characters long, well inside the buffer.
std::string RecordFileName(time_t start) {
  struct tm tm {};
  localtime_r(&start, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "vek_record_%Y-%m-%d_%H.%M.%S.bin", &tm);
  return std::string(buf, n);
}

// Adds 14 bytes to the topic and payload. The caller keeps the topic within 65535 bytes and the
// payload below 4 GiB, as the lengths are not checked here.
void AppendFrame(std::string& out, int64_t unix_ms, std::string_view topic,
                 std::string_view payload) {
  PutLe(out, static_cast<uint64_t>(unix_ms), 8);
  PutLe(out, topic.size(), 2);
  out.append(topic);
  PutLe(out, payload.size(), 4);
  out.append(payload);
}

int RunRecorder(const RecorderFlags& flags) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(flags.data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "recorder: cannot create %s: %s\n",
                 flags.data_dir.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string path =
      (fs::path(flags.data_dir) / RecordFileName(time(nullptr))).string();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "recorder: cannot open %s: %s\n", path.c_str(),
                 strerror(errno));
    return 1;
  }
  // Declared before the client and therefore destroyed after it, because the client's callbacks
  // hold references to it.
  RecordFile file(fd);
  Say(fmt::format("recorder writing {}", path));

  mqtt::ConnectConfig cfg;
  cfg.Address = flags.mq_addr;
  // An MQTT broker drops an existing connection when another arrives with the same client id; the
  // process id keeps recorders on one machine apart.
  cfg.ClientId = fmt::format("vek_recorder_{}", getpid());
  cfg.ConnectRetry = true;  // the broker may not listen yet
  cfg.OnConnectionLost = [](mqtt::Client&, const Error& err) {
    Say(fmt::format("recorder lost the broker: {}", err.ToString()));
  };
  cfg.OnConnect = [&flags, &file](mqtt::Client& c) {
    for (const std::string& topic : flags.topics) {
      // The handler receives only the payload, so it keeps its own copy of the subscribed topic
      // for the frame.
      auto handler = [&file, topic](std::string_view payload) {
        file.Write(topic, payload);
      };
      if (auto st = c.Subscribe(topic, 0, handler); !st) {
        std::fprintf(stderr, "recorder: subscribe %s: %s\n", topic.c_str(),
                     st.error().ToString().c_str());
      }
    }
    Say(fmt::format("recorder connected to {}", flags.mq_addr));
  };
  mqtt::Client client = mqtt::NewClientV3(std::move(cfg));
  while (!WaitForStop(std::chrono::seconds(1))) {
  }
  client.Close();
  Say(fmt::format("recorder stopping after {} messages", file.Frames()));
  return 0;
}

}  // namespace vek::companion_program
