// Brokers for the client tests: a spawned mosquitto on a free port, and the
// project's own broker. Both can be stopped and started again on the same
// port, as a restart. Waits have deadlines; nothing sleeps.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/mqtt/client/client.h"

namespace vek::mqtt {
class Broker;
}

namespace vek::mqtt::testing {

class TestBroker {
 public:
  virtual ~TestBroker() = default;
  // Starts on port(); the first start picks a free port.
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  // A free port, chosen at construction; the broker listens there once started.
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  virtual bool own() const = 0;
  // The project's broker while it runs, else nullptr.
  virtual Broker* own_broker() { return nullptr; }

 protected:
  uint16_t port_ = 0;
};

// "mosquitto" or "own".
std::unique_ptr<TestBroker> MakeBroker(const std::string& kind);
// A mosquitto whose listener takes the given configuration lines (each
// ending in a newline), for example "certfile ...\nkeyfile ...\n" for TLS.
std::unique_ptr<TestBroker> MakeMosquitto(const std::string& listener_options);

// Spins (yielding) until `cond` holds or `deadline` passes: for state that
// nothing signals (broker tables, drop counters).
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(15));

// Waits on a condition fed by handlers on other threads.
class Signal {
 public:
  template <typename F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  // True when `pred` (called under the lock) held before `deadline`.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, pred);
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Connection events and received messages of one client under test.
struct Probe {
  Signal signal;
  int connects = 0;
  int losses = 0;
  Error last_loss;
  std::vector<std::string> messages;

  // A configuration whose connection callbacks count into this probe.
  ConnectConfig Config(std::string address, std::string id = "") {
    ConnectConfig c;
    c.Address = std::move(address);
    c.ClientId = std::move(id);
    c.OnConnect = [this](Client&) { signal.Update([&] { ++connects; }); };
    c.OnConnectionLost = [this](Client&, const Error& e) {
      signal.Update([&] {
        ++losses;
        last_loss = e;
      });
    };
    return c;
  }
  ConnectConfig Config(const TestBroker& b, std::string id = "") {
    return Config(b.address(), std::move(id));
  }
  MessageHandler Collect() {
    return [this](std::string_view p) {
      signal.Update([&] { messages.emplace_back(p); });
    };
  }
  bool WaitConnects(int n) {
    return signal.WaitFor([&] { return connects >= n; });
  }
  int Connects() {
    std::lock_guard lock(signal.mu());
    return connects;
  }
  bool WaitMessages(size_t n) {
    return signal.WaitFor([&] { return messages.size() >= n; });
  }
};

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Records every log line; installed once as the default logger (Capture())
// before any client thread exists.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Signal signal;
  std::vector<LogLine> lines;  // guarded by signal

  // Waits until `times` lines start with `text`.
  bool WaitFor(const std::string& text, size_t times = 1);
  // Lines of `level` equal to `text`.
  size_t Count(spdlog::level::level_enum level, const std::string& text);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

CaptureSink* Capture();

}  // namespace vek::mqtt::testing
