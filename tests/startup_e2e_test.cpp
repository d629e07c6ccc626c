// The real program started as a child: first and later starts, the port
// choice, the single-instance check, -h, the close route and SIGTERM.
// Copies of the program run one at a time (they would find each other).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/config/config.h"
#include "common/core/context.h"
#include "common/db/connection.h"
#include "common/db/node.h"
#include "common/testing/ports.h"
#include "tests/program.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit, not a pause: it also bounds the waits for a copy that should exit during its
// start and for the first companion.
constexpr auto kStartTimeout = 90s;

// GoogleTest builds a new fixture for each test, so each has its own installation and list of data
// folders. Programs are locals of the test bodies and are destroyed before TearDown runs; install_
// outlives both, because members go only after TearDown.
class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A safety net only: companions die with a copy killed outright.
    for (const auto& d : data_dirs_) {
      for (pid_t p : ProcessesIn(d / "bin")) kill(p, SIGKILL);
    }
  }

  // Only names the folder and records it for TearDown; nothing is created on disk here. Two copies
  // in one test need two names, such as "data" and "data2", or they would share a database.
  fs::path DataDir(const std::string& name = "data") {
    fs::path d = install_.dir() / name;
    data_dirs_.push_back(d);
    return d;
  }

  // The web port comes from the caller, because several tests need two copies or two starts to ask
  // for the same one. The --mq.addr port is picked anew on every call.
  std::vector<std::string> Args(const fs::path& data, int web_port) {
    mq_port_ = FreePort();
    return {"--data.path=" + data.string(),
            "--web.port=" + std::to_string(web_port),
            "--mq.addr=127.0.0.1:" + std::to_string(mq_port_)};
  }

  // Closes through the route and expects a clean end with no child left.
  void CloseAndExpectCleanEnd(Program& p, int port, const fs::path& data) {
    HttpResult r = Http("GET", port, "/api/v1/system/close");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["code"], 0);
    auto st = p.WaitExit(kStopTimeout);
    // Guards the dereference of st below. A failed ASSERT leaves only this helper, so the calling
    // test carries on.
    ASSERT_TRUE(st.has_value()) << "still running after the close route";
    // st is a raw wait status: WEXITSTATUS means something only when WIFEXITED holds, so a death
    // by signal fails here too.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.Output();
    EXPECT_TRUE(ProcessesIn(data / "bin").empty()) << "companions left running";
  }

  Install install_;
  std::vector<fs::path> data_dirs_;
  int mq_port_ = 0;
};

// The value stored for `key`, read from the program's database file.
std::string StoredValue(const fs::path& data, const std::string& key) {
  // Failures come back as text in angle brackets instead of stopping the test, so the caller's
  // EXPECT_EQ shows the reason in its mismatch.
  auto conn = OpenProgramDb(data);
  if (!conn) return "<open: " + conn.error().ToString() + ">";
  auto rows = (*conn)->Query(
      Context(), "SELECT \"value\" FROM \"system_config\" WHERE \"key\" = ?",
      {db::Value(std::string(key))});
  if (!rows) return "<query: " + rows.error().ToString() + ">";
  if (rows->rows.empty()) return "<absent>";
  return db::AsText(rows->At(0, "value"));
}

// Both starts use the same data folder and port. The migration count is 1 after the first and must
// still be 1 after the second, when the logs cover both runs.
TEST_F(StartupTest, FirstStartThenSameVersionAgain) {
  const fs::path data = DataDir();
  const int port = FreePort();
  {
    Program p(install_, install_.exe(), Args(data, port));
    ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
    HttpResult info = Http("GET", port, "/api/v1/system");
    ASSERT_EQ(info.body["code"], 0) << info.body.dump();
    EXPECT_EQ(info.body["data"]["name"], "VEK Tool");
    EXPECT_EQ(info.body["data"]["needLogin"], false);
    EXPECT_EQ(info.body["data"]["workDir"], data.string());

    // open.web reads 8080 although this copy serves on the port given by --web.port, so the flag
    // must not find its way into this setting.
    HttpResult web = Http("GET", port, "/api/v1/configs/open.web");
    EXPECT_EQ(web.body["data"]["value"], (nlohmann::json{{"port", 8080}}))
        << web.body.dump();
    CloseAndExpectCleanEnd(p, port, data);
  }
  EXPECT_EQ(StoredValue(data, "system.business.db.migrate.version"),
            "1.1.0.86");
  EXPECT_EQ(CountInLogs(data, "business tables migrated"), 1);

  Program again(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(again.WaitServing(port, kStartTimeout)) << again.Output();
  CloseAndExpectCleanEnd(again, port, data);
  EXPECT_EQ(CountInLogs(data, "business tables migrated"), 1)
      << "the same version must not migrate again";
}

// A free port whose next port is free too, both reserved for this test.
int FreePortWithFreeNext() { return ::vek::testing::ReservedPorts(2); }

// With port 41000 held by the test, for example, the copy must serve on 41001. Both are reserved
// beforehand, since a 41001 taken by something else would fail the test for no reason.
TEST_F(StartupTest, BusyPreferredPortFallsBackToTheNext) {
  const fs::path data = DataDir();
  const int port = FreePortWithFreeNext();
  PortHolder busy(port);
  ASSERT_TRUE(busy.ok());
  Program p(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(p.WaitServing(port + 1, kStartTimeout)) << p.Output();
  EXPECT_EQ(Http("GET", port + 1, "/api/v1/system").body["code"], 0);
  CloseAndExpectCleanEnd(p, port + 1, data);
  // The address to open names the port actually served, on standard output
  // and in the log.
  const std::string address =
      "console at http://127.0.0.1:" + std::to_string(port + 1) + "/";
  EXPECT_NE(p.Output().find(address + "\n"), std::string::npos) << p.Output();
  EXPECT_EQ(CountInLogs(data, address), 1);
}

// The same executable and web port but another data folder: the later copy gives way with status
// 0. In CopyFromAnotherPathIsReplaced the executable's path differs as well, and there the earlier
// copy is the one to go.
TEST_F(StartupTest, SecondCopyLeavesTheServingCopyAlone) {
  const fs::path data = DataDir();
  const int port = FreePort();
  Program first(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(first.WaitServing(port, kStartTimeout)) << first.Output();

  Program second(install_, install_.exe(), Args(DataDir("data2"), port));
  auto st = second.WaitExit(kStartTimeout);
  ASSERT_TRUE(st.has_value()) << second.Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << second.Output();
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Http("GET", port, "/api/v1/system").body["code"], 0);
  CloseAndExpectCleanEnd(first, port, data);
}

TEST_F(StartupTest, CopyFromAnotherPathIsReplaced) {
  const fs::path data = DataDir();
  const int port = FreePort();
  Program first(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(first.WaitServing(port, kStartTimeout)) << first.Output();

  const fs::path data2 = DataDir("data2");
  Program second(install_, install_.OtherPathCopy(), Args(data2, port));
  // The first copy's end is awaited before the port is probed; until then the first copy could
  // still be the one answering there.
  auto first_end = first.WaitExit(kStartTimeout);
  ASSERT_TRUE(first_end.has_value()) << "the first copy was not stopped";
  // Replacement ends the first copy by a signal, not by an exit of its own; which signal is left
  // open.
  EXPECT_TRUE(WIFSIGNALED(*first_end));
  ASSERT_TRUE(second.WaitServing(port, kStartTimeout)) << second.Output();
  CloseAndExpectCleanEnd(second, port, data2);
}

TEST_F(StartupTest, HelpPrintsUsageWithoutTouchingTheDatabase) {
  const fs::path data = DataDir();
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    Program p(install_, install_.exe(), {"--data.path=" + data.string(), flag});
    auto st = p.WaitExit(kStopTimeout);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    EXPECT_NE(p.Output().find("--web.port"), std::string::npos) << p.Output();
    EXPECT_FALSE(fs::exists(data / "server" / "db.db"));
  }
}

TEST_F(StartupTest, TerminationSignalStopsGracefully) {
  const fs::path data = DataDir();
  const int port = FreePort();
  Program p(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto st = p.WaitExit(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.Output();
  EXPECT_EQ(CountInLogs(data, "http server stopped"), 1);
  EXPECT_TRUE(ProcessesIn(data / "bin").empty());
  // The database was closed: its WAL checkpointed and removed.
  EXPECT_TRUE(fs::exists(data / "server" / "db.db"));
  // The check that db.db exists comes first; otherwise a run that never made a database would pass
  // this one.
  EXPECT_FALSE(fs::exists(data / "server" / "db.db-wal"));
}

TEST_F(StartupTest, RestartKeepsThePortDespiteTimeWait) {
  const fs::path data = DataDir();
  const int port = FreePort();
  {
    Program p(install_, install_.exe(), Args(data, port));
    ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
    // The side that closes a TCP connection first keeps it in TIME_WAIT. Letting the server close
    // leaves such entries on its port, which can make a bind without SO_REUSEADDR fail at the next
    // start.
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(GetAndLetServerClose(port, "/api/v1/system"));
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    ASSERT_TRUE(p.WaitExit(kStopTimeout).has_value());
  }
  Program again(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(again.WaitServing(port, kStartTimeout)) << again.Output();
  CloseAndExpectCleanEnd(again, port, data);
  // Counted once the copy has ended: the port answers before the start is
  // logged, so a count right after the start can miss the second line.
  EXPECT_EQ(CountInLogs(data, fmt::format("http server started listening on "
                                          "[:{}]",
                                          port)),
            2);
}

TEST_F(StartupTest, CompanionsDieWithACopyKilledOutright) {
  const fs::path data = DataDir();
  const int port = FreePort();
  Program p(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
  // The port can answer before the companions run, so their start is awaited; the loop ends as
  // soon as one is seen.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (ProcessesIn(data / "bin").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Without a companion seen alive, the final check would prove nothing.
  ASSERT_FALSE(ProcessesIn(data / "bin").empty()) << "no companion started";
  // SIGKILL cannot be caught, so the program gets no chance to stop its companions; they have to
  // end without its help.
  ASSERT_EQ(kill(p.pid(), SIGKILL), 0);
  ASSERT_TRUE(p.WaitExit(kStopTimeout).has_value());
  // The companions need not be gone at the moment the parent is reaped, so they get two seconds.
  deadline = std::chrono::steady_clock::now() + 2s;
  while (!ProcessesIn(data / "bin").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(ProcessesIn(data / "bin").empty())
      << "companions outlived the console";
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// Both copies use one data folder. Without a token, server_monitor answers 0 in the copy that
// stored needLogin and 61 in the one started after it.
TEST_F(StartupTest, LoginRequiredFromTheNextStart) {
  const fs::path data = DataDir();
  const int port = FreePort();
  {
    Program p(install_, install_.exe(), Args(data, port));
    ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
    EXPECT_EQ(Http("PUT", port, "/api/v1/system", R"({"needLogin":true})")
                  .body["code"],
              0);
    // Takes effect at the next start only.
    EXPECT_EQ(Http("GET", port, "/api/v1/system/server_monitor").body["code"],
              0);
    CloseAndExpectCleanEnd(p, port, data);
  }
  Program p(install_, install_.exe(), Args(data, port));
  ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
  HttpResult info = Http("GET", port, "/api/v1/system");
  ASSERT_EQ(info.body["code"], 0) << info.body.dump();
  EXPECT_EQ(info.body["data"]["needLogin"], true);
  // Before login the work folder is withheld; FirstStartThenSameVersionAgain gets the real path
  // from the same route while needLogin is false.
  EXPECT_EQ(info.body["data"]["workDir"], "");
  EXPECT_EQ(Http("GET", port, "/api/v1/system/server_monitor").body["code"],
            61);
  HttpResult login = Http("PUT", port, "/api/v1/user/login",
                          R"({"name":"admin","password":"tovel"})");
  EXPECT_EQ(login.body["code"], 0) << login.body.dump();
  EXPECT_FALSE(login.body["data"]["refreshToken"].get<std::string>().empty());
  // Closing needs a token now.
  EXPECT_EQ(Http("GET", port, "/api/v1/system/close").body["code"], 61);
  // CloseAndExpectCleanEnd sends no token and would get 61 here, so the copy is stopped by a
  // signal.
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto st = p.WaitExit(kStopTimeout);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << p.Output();
}

// The open API cannot store its push settings: the run ends as with a
// returned error (the "exit" line), before anything is served, and with a
// failing status so that a service manager sees it.
TEST_F(StartupTest, OpenApiStartFailureExitsWithAFailingStatus) {
  const fs::path data = DataDir();
  const int port = FreePort();
  {
    // A complete first run creates system_config; the triggers below need the table to exist.
    Program p(install_, install_.exe(), Args(data, port));
    ASSERT_TRUE(p.WaitServing(port, kStartTimeout)) << p.Output();
    CloseAndExpectCleanEnd(p, port, data);
  }
  {
    auto conn = OpenProgramDb(data);
    ASSERT_TRUE(conn) << conn.error().ToString();
    // Covers both ways of storing the row, as a new one or over an existing one. For INSERT the
    // text begins CREATE TRIGGER "refuse_api_hook_INSERT" BEFORE INSERT.
    for (const char* when : {"INSERT", "UPDATE"}) {
      // Triggers are stored in the database file, so they outlast this connection and act on the
      // next start. ABORT fails the write of open.api.hook with the text that is looked for in the
      // log below.
      ASSERT_TRUE((*conn)->Exec(
          Context(),
          fmt::format("CREATE TRIGGER \"refuse_api_hook_{0}\" BEFORE {0} ON "
                      "\"system_config\" WHEN NEW.\"key\" = 'open.api.hook' "
                      "BEGIN SELECT RAISE(ABORT, 'no hook settings'); END",
                      when)));
    }
  }
  Program p(install_, install_.exe(), Args(data, port));
  auto st = p.WaitExit(kStartTimeout);
  ASSERT_TRUE(st.has_value()) << p.Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << p.Output();
  // One line must hold both the trigger's text and "exit "; two separate lines would not do.
  bool exit_line = false;
  for (const std::string& l : LogLinesWith(data, "no hook settings")) {
    exit_line = exit_line || l.find("exit ") != std::string::npos;
  }
  EXPECT_TRUE(exit_line) << p.Output();
  EXPECT_EQ(CountInLogs(data, "start-up aborted"), 0) << p.Output();
  EXPECT_TRUE(ProcessesIn(data / "bin").empty()) << "companions left running";
}

}  // namespace
}  // namespace vek::e2e
