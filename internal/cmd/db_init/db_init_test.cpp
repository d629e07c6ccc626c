/*
 * Tests of the placement rules, the passphrase sources and the migrations, run on real encrypted
 * files in a temporary folder. A test installs a configuration whose link carries a fixed key,
 * calls DbInit, and then inspects the default node or migrates through it. The retry wait is
 * passed in as a function, so the tests count or forbid retries without sleeping. Environment
 * variables, the default node and the table list are process-wide and outlive a fixture unless
 * reset.
 */
#include "internal/cmd/db_init/db_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/config/config.h"
#include "common/db/node.h"
#include "common/testing/command.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "internal/cmd/db_init/tables.h"

namespace vek::cmd {
namespace {

// The key inside the link. Tests compare it with the key of the installed node and check that it
// never reaches the log.
constexpr char kKey[] =
    "x9F1A6B3E0C7D2A5F8E4B1C6D3A0F7E2B9C5D8A1F4E6B3C0D7A2E5F9B1C4D8E6A";

std::string Link() {
  return std::string("sqlite::@file(db.db?_pragma_key=") + kKey +
         "&_pragma_cipher_page_size=4096&_journal_mode=WAL)";
}

using LogCapture = ::vek::testing::ScopedLogCapture;

// The key overrides and the installed node are process-wide: reset them.
class DbInitTest : public ::testing::Test {
 protected:
  // A variable inherited from the shell that runs the tests would override the link's key, so both
  // are cleared before the test as well as after it.
  void SetUp() override {
    unsetenv(kDbKeyEnv);
    unsetenv(kDbKeyFileEnv);
  }
  void TearDown() override {
    unsetenv(kDbKeyEnv);
    unsetenv(kDbKeyFileEnv);
  }
  // Setting data.path makes DbInit choose the server directory under `data_path` instead of the
  // working directory.
  std::shared_ptr<config::Adapter> Config(const std::string& data_path) {
    return std::make_shared<config::MemoryAdapter>(
        Json{{"database", {{"default", {{"link", Link()}}}}},
             {"data", {{"path", data_path}}}});
  }
  void WriteFile(const std::string& path, const std::string& text,
                 mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. The explicit chmod is needed because the umask limits the mode of a new file
    // and rewriting an existing one keeps its old mode.
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  ::vek::testing::TempDir dir_;
  Context ctx_;
};

// ChooseDbDir only computes a path, so these directories need not exist. Each of the three
// conditions is tried alone, and "remote" shows that an env other than "debug" changes nothing.
TEST(PlacementTest, ChoosesTheServerDirectoryOrTheWorkingDirectory) {
  const struct {
    const char* env;
    bool data_path, service;
    const char* want;
  } cases[] = {
      {"", false, false, "/cwd/data/server"},
      {"debug", false, false, "/data/server"},
      {"", true, false, "/data/server"},
      {"", false, true, "/data/server"},
      {"remote", false, false, "/cwd/data/server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.env << c.data_path << c.service);
    EXPECT_EQ(
        ChooseDbDir({c.env, c.data_path, c.service, "/data/server", "/cwd"}),
        c.want);
  }
}

TEST_F(DbInitTest, PlacesTheFileUnderTheDataPathAndCreatesTheDirectory) {
  config::ScopedAdapter cfg(Config(dir_.File("d")));
  ASSERT_TRUE(DbInit(ctx_, false));
  auto node = db::DefaultNode();
  ASSERT_TRUE(node);
  // The data path "d" gains "server" from the placement and "db.db" from the link.
  EXPECT_EQ(node->file, dir_.File("d/server/db.db"));
  EXPECT_EQ(node->Param(db::kKeyParam), kKey);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("d/server")));
}

TEST_F(DbInitTest, DirectoryThatCannotBeCreatedStopsTheStart) {
  // The data path is a regular file, so no directory can be made below it. Unlike missing
  // permissions, this fails for root as well.
  WriteFile(dir_.File("plain"), "x", 0600);
  config::ScopedAdapter cfg(Config(dir_.File("plain")));
  auto st = DbInit(ctx_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  // Only the beginning is compared; the rest is the system's own error text.
  EXPECT_EQ(st.error().message.rfind("mkdir db path failed, err = ", 0), 0u)
      << st.error().message;
}

TEST_F(DbInitTest, KeyOverridesAndTheirChecks) {
  config::ScopedAdapter cfg(Config(dir_.File("d")));
  setenv(kDbKeyEnv, "from-env", 1);
  ASSERT_TRUE(DbInit(ctx_, false));
  EXPECT_EQ(db::DefaultNode()->Param(db::kKeyParam), "from-env");
  // The variable has to go before the key file is tried, because it takes precedence over the
  // file.
  unsetenv(kDbKeyEnv);

  std::string file = dir_.File("key");
  WriteFile(file, "from-file\n", 0600);
  setenv(kDbKeyFileEnv, file.c_str(), 1);
  ASSERT_TRUE(DbInit(ctx_, false));
  // The newline written to the file is not part of the key.
  EXPECT_EQ(db::DefaultNode()->Param(db::kKeyParam), "from-file");

  // 0644 and 0640 are both refused for their group bits; the last file has the right mode but is
  // empty once its newline is trimmed.
  const struct {
    const char* text;
    mode_t mode;
    Code code;
  } bad[] = {{"open-key", 0644, Code::kSecurityReason},
             {"open-key", 0640, Code::kSecurityReason},
             {"\n", 0600, Code::kInvalidConfiguration}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.mode);
    WriteFile(file, c.text, c.mode);
    auto st = DbInit(ctx_, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    // The error must not quote the content of the refused file.
    EXPECT_EQ(st.error().ToString().find("open-key"), std::string::npos);
  }
  // A file that does not exist already fails at stat, with the same code as an empty one.
  setenv(kDbKeyFileEnv, dir_.File("missing").c_str(), 1);
  EXPECT_EQ(DbInit(ctx_, false).error().code, Code::kInvalidConfiguration);
}

TEST_F(DbInitTest, MigrationsBuildEveryTableAndIndexOfAnEncryptedFile) {
  config::ScopedAdapter cfg(Config(dir_.File("d")));
  ASSERT_TRUE(DbInit(ctx_, false));
  // The wait function runs only after a failed attempt, so any call is a test failure. Returning
  // true then ends the loop instead of retrying forever.
  auto never = [](std::chrono::milliseconds) -> bool {
    ADD_FAILURE() << "retried";
    return true;
  };
  ASSERT_TRUE(DoSystemAutoMigrate(ctx_, never));
  ASSERT_TRUE(DoBusinessAutoMigrate(ctx_, never));
  ASSERT_TRUE(
      DoBusinessAutoMigrate(ctx_, never));  // a second run changes nothing

  auto conn = db::InitDb(*db::DefaultNode());
  ASSERT_TRUE(conn);
  // Leaves out SQLite's own objects, such as the automatic indexes of unique columns, which have
  // names beginning with "sqlite_". A failed query gives -1, which no expected count matches.
  auto count = [&](const char* type) {
    auto r = (*conn)->Query(
        ctx_,
        "SELECT count(*) FROM sqlite_master WHERE type = ? AND name NOT "
        "LIKE 'sqlite_%'",
        {std::string(type)});
    return r ? db::AsInt(r->rows[0][0]) : -1;
  };
  EXPECT_EQ(count("table"), 22);
  EXPECT_EQ(count("index"), 35);
  // As many as the tables in the file, although the system migration ran too: its table is also in
  // the business list.
  EXPECT_EQ(BusinessTables().size(), 22u);

  // The business code shares one connection, opened once.
  auto shared = db::SharedConnection();
  ASSERT_TRUE(shared) << shared.error().ToString();
  // Both calls must return the same object, not just equal connections.
  EXPECT_EQ(shared->get(), db::SharedConnection()->get());
  EXPECT_TRUE((*shared)->Query(ctx_, "SELECT count(*) FROM \"system_config\""));

  // The console tool of the cipher opens the file only with the key.
  std::string path = db::DefaultNode()->file;
  // The statements go through a script file on standard input, and standard error is merged into
  // the output so that the failure text of a wrong key can be matched.
  auto run = [&](const std::string& key) {
    std::string script = dir_.File("q.sql");
    std::ofstream(script) << "PRAGMA key = '" << key
                          << "';\nSELECT count(*) FROM \"user\";\n";
    return vek::testing::RunCommand("sqlcipher -batch '" + path + "' < '" +
                                    script + "' 2>&1")
        .out;
  };
  EXPECT_EQ(run(kKey), "ok\n0\n");
  EXPECT_NE(run("wrong").find("not a database"), std::string::npos);
}

// Adds to the process-wide table list: CTest runs each test in its own process.
TEST_F(DbInitTest, LaterModulesAddTablesToTheBusinessMigration) {
  config::ScopedAdapter cfg(Config(dir_.File("d")));
  ASSERT_TRUE(DbInit(ctx_, false));
  // Must come before BusinessTables is read. The addition goes to the end of the list, giving 22 +
  // 1 = 23 tables and leaving the earlier order as it was.
  AddBusinessTables({{"later_table", {db::TextColumn("v")}, {}}});
  auto tables = BusinessTables();
  ASSERT_EQ(tables.size(), 23u);
  EXPECT_EQ(tables.back().name, "later_table");
  EXPECT_EQ(tables.front().name, "iot_device");
  // The device module's eight tables come first, in their own order.
  const char* device_tables[] = {"iot_device",       "iot_device_shadow",
                                 "iot_device_param", "iot_device_status",
                                 "iot_device_group", "iot_device_log",
                                 "iot_device_link",  "iot_device_firmware"};
  for (size_t i = 0; i < std::size(device_tables); ++i) {
    EXPECT_EQ(tables[i].name, device_tables[i]);
  }
}

TEST_F(DbInitTest, WrongKeyRetriesAndLogsWithoutTheKeyUntilStopped) {
  config::ScopedAdapter cfg(Config(dir_.File("d")));
  ASSERT_TRUE(DbInit(ctx_, false));
  ASSERT_TRUE(
      DoSystemAutoMigrate(ctx_));  // makes the file with the default key

  setenv(kDbKeyEnv, "another-passphrase", 1);
  // Still succeeds: DbInit only installs the node and does not open the file, which was made with
  // the other key.
  ASSERT_TRUE(DbInit(ctx_, false));
  LogCapture log;
  int waits = 0;
  auto wait = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    // True on the third call means stop. Each attempt is followed by one wait, so there are three
    // attempts and three log lines.
    return ++waits == 3;
  };
  auto st = DoSystemAutoMigrate(ctx_, wait);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(waits, 3);
  std::string text = log.Text();
  size_t lines = 0;
  // Counts the occurrences: after a hit the search goes on one character further, so the same
  // place is not found twice.
  for (size_t pos = 0; (pos = text.find("InitDbWithConfig failed, err = ",
                                        pos)) != std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << text;
  // Neither the rejected passphrase nor the one in the link may appear in the logged errors.
  EXPECT_EQ(text.find("another-passphrase"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace vek::cmd
