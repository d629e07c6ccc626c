/*
 * Starts and stops MQTT brokers for tests, one as a child process and one inside the test process,
 * and supplies the waiting and log capture that go with them. A broker takes its port at
 * construction and keeps it, so Stop followed by Start is a restart on the same address. The log
 * sink stores lines through Signal, which wakes the threads waiting for a certain text.
 */
#include "common/mqtt/client/test_brokers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/mqtt/broker/broker.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"

namespace vek::mqtt::testing {
namespace {

class Mosquitto final : public TestBroker {
 public:
  explicit Mosquitto(const std::string& listener_options = {}) {
    port_ = ::vek::testing::FreeLoopbackPort();
    conf_ = dir_.File("mosquitto.conf");
    // The options follow the listener line directly because mosquitto applies them to the listener
    // named last. The temporary stream closes at the end of the statement, so the file is complete
    // before Start.
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\n"
                         << listener_options
                         << "allow_anonymous true\npersistence false\n"
                         << "log_dest stderr\nlog_type error\nlog_type "
                            "warning\nlog_type notice\nlog_type information\n";
  }
  ~Mosquitto() override { Stop(); }
  bool own() const override { return false; }

  Status Start() override {
    int fds[2];
    if (::pipe(fds) != 0) return Error(Code::kInternalError, "pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Listening is logged before "running"; read until then.
    std::string out;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The output gathers in one string, since " running" may be split between two reads, and the
    // 10 s cover the whole loop, not each poll. If fork or exec failed, the pipe has no writer
    // left, read returns 0 and the loop ends early.
    while (out.find(" running") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // Kept open (the log is a few lines a test) so the broker's writes never
    // fail.
    drain_fd_ = fds[0];
    if (out.find(" running") == std::string::npos) {
      // drain_fd_ is already set, so Stop closes the pipe as well as ending the child.
      Stop();
      return Error(Code::kOperationFailed, "mosquitto did not start", out);
    }
    return OkStatus();
  }

  void Stop() override {
    // waitpid returns once the process is gone and its listening socket closed, which lets the
    // next Start reuse the port. Resetting pid_ and drain_fd_ makes a second Stop, as from the
    // destructor, do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (drain_fd_ >= 0) {
      ::close(drain_fd_);
      drain_fd_ = -1;
    }
  }

 private:
  const vek::testing::TempDir dir_{"vek_mosq_"};
  std::string conf_;
  pid_t pid_ = -1;
  int drain_fd_ = -1;
};

class Own final : public TestBroker {
 public:
  Own() { port_ = ::vek::testing::FreeLoopbackPort(); }
  ~Own() override { Stop(); }
  bool own() const override { return true; }
  Broker* own_broker() override { return broker_.get(); }
  Status Start() override {
    broker_ = std::make_unique<Broker>("127.0.0.1", port_);
    return broker_->Start();
  }
  void Stop() override {
    if (broker_) broker_->Stop();
    // Destroying the broker makes own_broker return nullptr until the next Start.
    broker_.reset();
  }

 private:
  std::unique_ptr<Broker> broker_;
};

}  // namespace

bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the time, so it runs at least once even with a deadline of
  // zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

bool CaptureSink::WaitFor(const std::string& text, size_t times) {
  return signal.WaitFor([&] {
    size_t n = 0;
    // Lines recorded before the call count too; to wait for a second occurrence, pass 2 as times.
    for (const auto& l : lines) n += l.text.starts_with(text);
    return n >= times;
  });
}

size_t CaptureSink::Count(spdlog::level::level_enum level,
                          const std::string& text) {
  std::lock_guard lock(signal.mu());
  size_t n = 0;
  for (const auto& l : lines) n += l.level == level && l.text == text;
  return n;
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  signal.Update([&] {
    // The payload is a view into the logger's message, so the text is copied.
    lines.push_back(
        {msg.level, std::string(msg.payload.data(), msg.payload.size())});
  });
}

CaptureSink* Capture() {
  static CaptureSink* sink = [] {
    auto s = std::make_shared<CaptureSink>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", s));
    // The default logger holds the sink; the returned pointer owns nothing and is valid only while
    // that logger lives.
    return s.get();
  }();
  return sink;
}

std::unique_ptr<TestBroker> MakeBroker(const std::string& kind) {
  if (kind == "own") return std::make_unique<Own>();
  // Any kind other than "own" gives a mosquitto.
  return std::make_unique<Mosquitto>();
}

std::unique_ptr<TestBroker> MakeMosquitto(const std::string& listener_options) {
  return std::make_unique<Mosquitto>(listener_options);
}

}  // namespace vek::mqtt::testing
