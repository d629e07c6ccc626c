/*
 * Checks how the systemd unit is written, enabled and removed, without installing a real one. The
 * fixture supplies a temporary unit folder and a function in place of systemctl, which notes each
 * command line in calls_ and fails when the line contains fail_on_, so tests can compare the order
 * of calls and provoke a rollback. The remaining tests cover naming and quoting, a runner that
 * starts a shell script, and the options taken from the environment.
 */
#include "utility/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace vek::autostart {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a check that some text is absent needs a
// check for present text beside it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AutoStartTest : public ::testing::Test {
 protected:
  Options Opts(const std::string& exe, bool user) {
    Options o;
    o.unit_dir = dir_ + "/units";
    o.user = user;
    o.executable = exe;
    // Captures the fixture, so the options must not outlive the test. The arguments "--user",
    // "enable" and "x.service" are noted as "--user enable x.service", and this happens before the
    // failure check, so failed calls are listed too.
    o.systemctl = [this](const std::vector<std::string>& args) -> Status {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      if (!fail_on_.empty() && line.find(fail_on_) != std::string::npos) {
        return Error(Code::kOperationFailed, "systemctl failed");
      }
      return OkStatus();
    };
    return o;
  }

  // tmp_ must stay ahead of dir_, which is initialised from it.
  vek::testing::TempDir tmp_{"vek_autostart_"};
  const std::string dir_ = tmp_.str();
  std::vector<std::string> calls_;
  std::string fail_on_;
};

TEST_F(AutoStartTest, EnableDisableRoundTripAsSystemAndUserUnit) {
  for (bool user : {false, true}) {
    SCOPED_TRACE(user);
    calls_.clear();
    AutoStart a(Opts("/opt/vek/vek-tool", user));
    const std::string flag = user ? "--user " : "";
    // On the first round the units folder does not exist yet; that counts as an absent unit, not
    // as a failed check.
    EXPECT_FALSE(a.IsEnabled("VEK Tool"));
    ASSERT_TRUE(a.Enable("VEK Tool"));
    EXPECT_EQ(a.UnitPath(), dir_ + "/units/vek-tool.service");
    std::string text = Slurp(a.UnitPath());
    EXPECT_NE(text.find("ExecStart=\"/opt/vek/vek-tool\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("WorkingDirectory=/opt/vek\n"), std::string::npos);
    EXPECT_NE(text.find(user ? "WantedBy=default.target"
                             : "WantedBy=multi-user.target"),
              std::string::npos);
    EXPECT_EQ((fs::status(a.UnitPath()).permissions() & fs::perms::all),
              fs::perms(0644));
    EXPECT_TRUE(a.IsEnabled("VEK Tool"));

    auto again = a.Enable("VEK Tool");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Code::kInvalidOperation);
    EXPECT_EQ(again.error().message, "service VEK Tool already exists");

    ASSERT_TRUE(a.Disable("VEK Tool"));
    EXPECT_FALSE(fs::exists(a.UnitPath()));
    EXPECT_FALSE(a.IsEnabled("VEK Tool"));
    auto missing = a.Disable("VEK Tool");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Code::kNotFound);
    EXPECT_EQ(missing.error().message, "service VEK Tool is not installed");

    // Four calls and no more: the repeated Enable and the second Disable are refused before
    // systemctl is run.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{
                  flag + "daemon-reload", flag + "enable vek-tool.service",
                  flag + "disable vek-tool.service", flag + "daemon-reload"}));
  }
}

TEST_F(AutoStartTest, ReRegistrationPointsAtThePresentExecutable) {
  ASSERT_TRUE(AutoStart(Opts("/old/place/vek-tool", false)).Enable("VEK Tool"));
  // Another folder but the same file name, so both objects mean the same vek-tool.service; Enable
  // would be refused without the Disable before it.
  AutoStart now(Opts("/new/place/vek-tool", false));
  ASSERT_TRUE(now.IsEnabled("VEK Tool"));
  ASSERT_TRUE(now.Disable("VEK Tool"));
  ASSERT_TRUE(now.Enable("VEK Tool"));
  std::string text = Slurp(now.UnitPath());
  EXPECT_NE(text.find("ExecStart=\"/new/place/vek-tool\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("/old/place"), std::string::npos);
}

TEST_F(AutoStartTest, FailedEnableLeavesNoUnitAndFailedDisableKeepsIt) {
  // Matches "enable vek-tool.service" but not "daemon-reload", so the file is already written when
  // the failure comes and has to be removed again.
  fail_on_ = "enable";
  AutoStart a(Opts("/opt/vek/vek-tool", false));
  auto st = a.Enable("VEK Tool");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_FALSE(fs::exists(a.UnitPath()));
  EXPECT_FALSE(a.IsEnabled("VEK Tool"));

  fail_on_ = "disable";
  ASSERT_TRUE(a.Enable("VEK Tool"));
  auto off = a.Disable("VEK Tool");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, Code::kOperationFailed);
  EXPECT_TRUE(fs::exists(a.UnitPath()));
}

TEST_F(AutoStartTest, PathWithLineBreakIsRefused) {
  AutoStart a(Opts("/opt/x\nExecStartPre=/bin/evil/vek-tool", false));
  auto st = a.Enable("VEK Tool");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidConfiguration);
  EXPECT_TRUE(calls_.empty());
}

TEST(UnitTextTest, NamesAndQuoting) {
  const struct {
    std::string exe;
    std::string unit;
  } names[] = {
      {"/opt/vek/vek-tool", "vek-tool.service"},
      {"/opt/vek/VEK Tool", "vek-tool.service"},
      {"/x/a$b%c", "a-b-c.service"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(UnitName(c.exe), c.unit);
  }
  std::string text = UnitText("50% Tool", "/opt/my \"dir\"/a$b%c\\d", true);
  EXPECT_NE(text.find("Description=50%% Tool\n"), std::string::npos) << text;
  // Without the C++ escapes the expected line is ExecStart="/opt/my \"dir\"/a$$b%%c\\d".
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"dir\\\"/a$$b%%c\\\\d\"\n"),
            std::string::npos)
      << text;
}

TEST_F(AutoStartTest, ProgramRunnerPassesArgumentsAndReportsExitStatus) {
  const std::string script = dir_ + "/systemctl";
  const std::string log = dir_ + "/calls";
  {
    // The stream must be closed before the script runs: the text has to be flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << log << "'\n"
        << "[ \"$1\" = fail ] && exit 3\nexit 0\n";
  }
  fs::permissions(script, fs::perms(0755));
  auto run = ProgramRunner(script);
  // The script ends each argument with "|", so "a b.service" shows up unsplit only if it arrived
  // as one word. Both runs append to the same log.
  ASSERT_TRUE(run({"--user", "enable", "a b.service"}));
  auto st = run({"fail"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(Slurp(log), "--user|enable|a b.service|fail|");
}

TEST(DefaultOptionsTest, EnvironmentChoosesFolderAndProgram) {
  ::setenv("VEK_AUTOSTART_UNIT_DIR", "/tmp/vek-units-test", 1);
  Options o = DefaultOptions();
  ::unsetenv("VEK_AUTOSTART_UNIT_DIR");
  EXPECT_EQ(o.unit_dir, "/tmp/vek-units-test");
  EXPECT_EQ(o.executable, fs::read_symlink("/proc/self/exe").string());
  // Only checked to be set, since calling it could start the real systemctl.
  EXPECT_TRUE(static_cast<bool>(o.systemctl));
}

}  // namespace
}  // namespace vek::autostart
