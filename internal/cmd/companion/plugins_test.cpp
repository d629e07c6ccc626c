/*
 * Tests of the name pattern and of a whole plugin run with real child processes. The fixture
 * points the data path at a temporary folder through the process-wide command line options, fills
 * the plugin folder below it, and lets RunPlugins work on it. Results are read from the registry,
 * the children's reports, their open descriptors in /proc and the captured log.
 */
#include "internal/cmd/companion/plugins.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "internal/cmd/companion/cmd.h"
#include "internal/cmd/companion/test_log.h"
#include "utility/options/options.h"
#include "utility/process/testing.h"

namespace vek::companion {
namespace {

namespace fs = std::filesystem;
using process::testkit::InstallTestChild;
using process::testkit::ReadReport;
constexpr auto kWait = std::chrono::seconds(20);

TEST(PluginNameTest, Table) {
  // The nullopt cases each break one part of the pattern: no space before the "v", only two
  // numbers, no text before the space, no version at all. "notes v1.0.0.txt" does have a name,
  // since the pattern ignores the ending.
  const struct {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"Data Tool v2.0.1.exe", "Data Tool"}, {"notes v1.0.0.txt", "notes"},
      {"tool v1x2x3.exe", "tool"},  // the dots of the pattern are any character
      {"A v1.0.0 v2.0.0.exe", "A"},          {"x v10.20.30.40.exe", "x"},
      {"tool_v1.0.0.exe", std::nullopt},     {"a v1.0.exe", std::nullopt},
      {" v1.0.0.exe", std::nullopt},         {"readme.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(PluginName(c.file), c.want);
  }
}

// The options are process-wide, so TearDown resets them after killing the children. "Data Tool" is
// the debug plugin, the one whose output is copied.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::Log();
    options::SetCommandLine(
        {"--data.path=" + data_, "--debug.plugin=Data Tool"});
  }
  void TearDown() override {
    KillAll();
    options::SetCommandLine({});
  }
  // Must give the same folder as options::GetPluginsPath does for this data path; an empty name
  // gives the folder itself.
  std::string Plugins(const std::string& name = "") const {
    return (fs::path(data_) / "server" / "plugins" / name).string();
  }

  const vek::testing::TempDir tmp_{"vek_plugins_"};
  const std::string data_ = tmp_.str();
  Context ctx_;
};

TEST_F(PluginsTest, MissingFolderIsCreatedAndNothingStarts) {
  RunPlugins(ctx_, 8080);
  ASSERT_TRUE(fs::is_directory(Plugins()));
  // Exact only under a umask that clears none of these bits, such as 022.
  EXPECT_EQ(fs::status(Plugins()).permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(Registered("Data Tool"), nullptr);
}

TEST_F(PluginsTest, StartsPluginsAfterStoppingOldCopiesAndWarnsForNonExe) {
  const std::string tool = Plugins("Data Tool v2.0.1.exe");
  ASSERT_TRUE(InstallTestChild(VEK_TEST_CHILD, tool));
  const std::string quiet = Plugins("Quiet v1.0.0.exe");
  ASSERT_TRUE(InstallTestChild(VEK_TEST_CHILD, quiet));
  // Two files that must not start, for different reasons: this one has a plugin name and is
  // refused by Exec for its ending, while readme.md has no name and is skipped without a warning.
  std::ofstream(Plugins("notes v1.0.0.txt")) << "text";
  std::ofstream(Plugins("readme.md")) << "text";
  // A copy left running by an earlier start.
  auto old = process::Spawn({tool, {"old"}, process::Output::kNull});
  ASSERT_TRUE(old);
  // Makes sure that the old copy is running before RunPlugins looks for it.
  ASSERT_TRUE(ReadReport(tool, kWait).has_value());

  RunPlugins(ctx_, 8123);

  auto exit = (*old)->WaitFor(kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->signaled);
  auto cmd = Registered("Data Tool");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(
      *ReadReport(tool, kWait),
      fmt::format("{} --tools.proxy.host http://127.0.0.1:8123 --data.path {}",
                  cmd->Pid(), Plugins("data")));
  // Only the debug plugin's output is piped to the reader threads.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", cmd->Pid()))
                .string()
                .rfind("pipe:", 0),
            0u);
  auto other = Registered("Quiet");
  ASSERT_NE(other, nullptr);
  // The report shows that the child runs its own program, so its standard output is already in its
  // final place when /proc is read.
  ASSERT_TRUE(ReadReport(quiet, kWait).has_value());
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", other->Pid())),
            "/dev/null");
  EXPECT_TRUE(testkit::Log().Has("run plugins notes err execFile is not exe"));
  EXPECT_TRUE(testkit::Log().Has("Scan plugin dir files: ["));
  EXPECT_EQ(Registered("readme.md"), nullptr);
}

}  // namespace
}  // namespace vek::companion
