// Test support for the end-to-end tests: starts the real program as a child
// with its own data directory, free ports and no desktop session, and talks
// to it over HTTP with curl.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "common/db/connection.h"

namespace vek::e2e {

// How long an orderly stop may take before a test calls it hung. The
// sanitizer builds on a busy two-core machine run the whole end (companions,
// clients, broker, database, the leak check at exit) many times slower than
// alone; a stop that never comes still fails.
inline constexpr std::chrono::seconds kStopTimeout{90};

// A TCP port free on every address and reserved for this test process (end-
// to-end tests run side by side; see ReservedPorts).
int FreePort();

// Holds a TCP listener on every address of `port` until destroyed.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder with a private link (or copy) of the program under a name of its
// own, so the single-instance check of these copies sees no other program.
class Install {
 public:
  Install();
  ~Install();
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  // A second link of the same program with the same name in another folder.
  std::filesystem::path OtherPathCopy();
  std::filesystem::path exe() const { return dir_ / name_; }

 private:
  std::filesystem::path dir_;
  std::string name_;
};

class Program {
 public:
  // Starts `exe` with `args`; output goes to <dir>/<n>.out.
  Program(const Install& install, const std::filesystem::path& exe,
          const std::vector<std::string>& args);
  ~Program();  // kills the child when still running

  pid_t pid() const { return pid_; }
  // Waits for the child to end; its wait status, or nullopt after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // True once `port` accepts connections (false when the child ended or
  // `timeout` passed).
  bool WaitServing(int port, std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
};

struct HttpResult {
  int status = 0;
  nlohmann::json body;  // discarded when not JSON
};
HttpResult Http(const std::string& method, int port, const std::string& path,
                const std::string& json_body = "");

// Sends one request with "Connection: close" on a fresh connection and reads
// until the server closes it, so the server's end stays in TIME_WAIT.
// True when an answer came.
bool GetAndLetServerClose(int port, const std::string& path);

// A fixture running one copy of the program for each test: its own install
// and data folder, the web server on a free port and the broker address on
// another. TearDown stops it through the close route (expecting it to end
// within 30 s, else killing it) and kills companions left in its bin folder.
class ServingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the program on data_, port_ and mq_addr_ and waits until it
  // serves (SetUp does; a test that stopped it starts it again the same way).
  void StartProgram();

  Install install_;
  std::filesystem::path data_;  // <install>/data
  int port_ = 0;                // the web server's
  std::string mq_addr_;         // the broker's, "127.0.0.1:<port>"
  std::unique_ptr<Program> program_;
};

// The lines of the log files of `data_dir` that contain `text`, and their
// number.
std::vector<std::string> LogLinesWith(const std::filesystem::path& data_dir,
                                      const std::string& text);
int CountInLogs(const std::filesystem::path& data_dir, const std::string& text);

// Pids of running processes whose executable lies in `dir`.
std::vector<pid_t> ProcessesIn(const std::filesystem::path& dir);
// The pid of a running companion of the program whose data directory is
// `data_dir` (its executable in <data_dir>/bin, the file name starting with
// `prefix`), or -1.
pid_t CompanionPid(const std::filesystem::path& data_dir,
                   const std::string& prefix);

// A connection of its own to the business database of the program whose
// data directory is `data_dir` (the link and key of the shipped settings).
Result<std::unique_ptr<db::Connection>> OpenProgramDb(
    const std::filesystem::path& data_dir);

}  // namespace vek::e2e
