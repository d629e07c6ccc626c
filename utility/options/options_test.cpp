/*
 * Drives the option lookup and the getters built on it by setting command-line words with
 * SetCommandLine and, in two tests, a configuration held in memory, then comparing what the
 * getters return. The command line is shared by the whole process, so the fixture has to reset it
 * between tests. Because getters read on every call, a test can swap the words halfway through and
 * see the new value at once.
 */
#include "utility/options/options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/config.h"

namespace vek::options {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  // Without this reset, a word set by one test, such as --web.port=1, would still be there when
  // another test checks the defaults.
  void TearDown() override { SetCommandLine({}); }
  Context ctx_;
};

TEST_F(OptionsTest, CommandLineForms) {
  // The row starting with "run" shows that a word which is no option is passed over, and that the
  // first of two matches wins.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {{"--web.port=9000"}, "9000"},
      {{"-web.port=9000"}, "9000"},
      {{"--web.port", "9000"}, "9000"},
      {{"--web.port", "-9000"}, std::nullopt},  // a value never starts with "-"
      {{"--web.port="}, std::nullopt},          // empty counts as absent
      {{"--WEB.PORT=9000"}, std::nullopt},      // keys are compared exactly
      {{"--web_port=9000"}, std::nullopt},
      {{"run", "--web.port=1", "--web.port=2"}, "1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SetCommandLine(c.args);
    EXPECT_EQ(Lookup(ctx_, "web.port"), c.want);
  }
  // Only the key passed to Lookup is normalised: "mq_server_ip" becomes "mq.server.ip" and
  // matches, while the word --web_port=9000 above keeps its underscore and does not.
  SetCommandLine({"--mq.server.ip=10.0.0.1"});
  EXPECT_EQ(Lookup(ctx_, "mq_server_ip"),
            "10.0.0.1");  // the option key is normalised
}

TEST_F(OptionsTest, Defaults) {
  EXPECT_EQ(GetMqAddr(ctx_), "127.0.0.1:1885");
  EXPECT_EQ(GetMqServerIp(ctx_), "127.0.0.1");
  EXPECT_TRUE(GetAutoStartEnable(ctx_));
  EXPECT_EQ(GetWebPort(ctx_), 0);
  EXPECT_EQ(GetDataPath(ctx_),
            (std::filesystem::path(WorkPath()) / "data").string());
  SetCommandLine({"--autostart.enable=false"});
  EXPECT_FALSE(GetAutoStartEnable(ctx_));
}

TEST_F(OptionsTest, FirmwareServiceOptions) {
  // A placeholder host that is never looked up, and no TLS files.
  EXPECT_EQ(GetFirmwareUrl(ctx_), "https://firmware.invalid:17204");
  EXPECT_EQ(GetFirmwareListUrl(ctx_), "https://firmware.invalid:17204");
  EXPECT_EQ(GetFirmwareTlsCa(ctx_), "");
  EXPECT_EQ(GetFirmwareTlsCert(ctx_), "");
  EXPECT_EQ(GetFirmwareTlsKey(ctx_), "");
  // The word must be spelled in lower case: the key "firmware.listUrl" is lower-cased before the
  // exact comparison, so --firmware.listUrl=... would not be found.
  SetCommandLine({"--firmware.listurl=https://127.0.0.1:1",
                  "--firmware.tls.ca=/a", "--firmware.tls.cert=/b",
                  "--firmware.tls.key=/c"});
  EXPECT_EQ(GetFirmwareListUrl(ctx_), "https://127.0.0.1:1");
  EXPECT_EQ(GetFirmwareTlsCa(ctx_), "/a");
  EXPECT_EQ(GetFirmwareTlsCert(ctx_), "/b");
  EXPECT_EQ(GetFirmwareTlsKey(ctx_), "/c");
  // The two addresses share a default but are separate options; setting one leaves the other
  // alone.
  EXPECT_EQ(GetFirmwareUrl(ctx_), "https://firmware.invalid:17204");
}

TEST_F(OptionsTest, DataPathFormsAndLayout) {
  SetCommandLine({"--data.path=/tmp/vekd"});
  std::string a = GetDataPath(ctx_);
  SetCommandLine({"--data.path", "/tmp/vekd"});
  EXPECT_EQ(GetDataPath(ctx_), a);
  EXPECT_EQ(GetLogPath(ctx_), "/tmp/vekd/server/logs");
  EXPECT_EQ(GetBinPath(ctx_), "/tmp/vekd/bin");
  EXPECT_EQ(GetPluginsPath(ctx_), "/tmp/vekd/server/plugins");
  EXPECT_EQ(GetRecordLocationPath(ctx_), "/tmp/vekd/record");
  // A relative path given by the user is resolved against the current directory, unlike the
  // default, which sits beside the executable.
  SetCommandLine({"--data.path=rel/dir"});
  EXPECT_EQ(GetDataPath(ctx_),
            (std::filesystem::current_path() / "rel/dir").string());
}

TEST_F(OptionsTest, ConfigFileWinsAndConfigOnlyIgnoresCommandLine) {
  config::ScopedAdapter s(std::make_shared<config::MemoryAdapter>(
      Json{{"web", {{"port", 7000}}}, {"env", "remote"}}));
  // Port 9000 loses to the 7000 of the configuration. The tag t1 has no rival there, yet stays
  // unread, since the tag comes from the configuration only.
  SetCommandLine({"--web.port=9000", "--debug.tag=t1"});
  EXPECT_EQ(GetWebPort(ctx_), 7000);
  EXPECT_EQ(GetEnv(ctx_), "remote");
  EXPECT_EQ(GetDebugTag(ctx_), "");
}

TEST_F(OptionsTest, DebugCode) {
  config::ScopedAdapter s(std::make_shared<config::MemoryAdapter>(
      Json{{"server", {{"debugCode", "abc"}}}}));
  SetCommandLine({"--debug.code=abc"});
  EXPECT_TRUE(DebugCodeMatches(ctx_));
  // Differs from "abc" in the last character only, so a comparison that stopped early would
  // wrongly match.
  SetCommandLine({"--debug.code=abd"});
  EXPECT_FALSE(DebugCodeMatches(ctx_));
  // With a code configured but none given, the absent option must not count as a match.
  SetCommandLine({});
  EXPECT_FALSE(DebugCodeMatches(ctx_));
}

TEST_F(OptionsTest, Help) {
  SetCommandLine({"-h"});
  EXPECT_TRUE(HelpRequested());
  SetCommandLine({"--help"});
  EXPECT_TRUE(HelpRequested());
  SetCommandLine({"--web.port=1"});
  EXPECT_FALSE(HelpRequested());
}

}  // namespace
}  // namespace vek::options
