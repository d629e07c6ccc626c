// The companion programs travel in the resource tree as runnable executables
// under the file names the start-up looks for.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/resource/resource_tree.h"
#include "common/testing/temp_dir.h"
#include "internal/cmd/companion/bin_files.h"
#include "internal/cmd/companion/cmd.h"
#include "internal/packed/packed.h"
#include "utility/options/options.h"

namespace vek::packed {
namespace {

TEST(PackedBinTest, CompanionProgramsArePackedAsExecutables) {
  resource::ResetForTest();
  ASSERT_TRUE(AddAll());
  EXPECT_EQ(resource::List("manifest/bin"),
            (std::vector<std::string>{"manifest/bin/vek_gateway_v1.11.4.exe",
                                      "manifest/bin/vek_location_v1.26.7.exe",
                                      "manifest/bin/vek_recorder.exe"}));
  for (const auto& path : resource::List("manifest/bin")) {
    SCOPED_TRACE(path);
    auto data = resource::Get(path);
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(
        data->starts_with("\x7f"
                          "ELF"));
  }
  resource::ResetForTest();
}

// The start-up's path: the packed programs are written out and the gateway
// service and location engine run from the bin folder.
TEST(PackedBinTest, PackedCompanionsAreExtractedAndStarted) {
  namespace fs = std::filesystem;
  const vek::testing::TempDir tmp("vek_packed_");
  const std::string data = tmp.str();
  options::SetCommandLine({"--data.path=" + data});
  resource::ResetForTest();
  ASSERT_TRUE(AddAll());
  Context ctx;
  auto st = companion::RunBinFiles(ctx);
  ASSERT_TRUE(st) << st.error().ToString();
  for (const char* key : {"vek_gateway", "vek_location"}) {
    SCOPED_TRACE(key);
    auto cmd = companion::Registered(key);
    ASSERT_NE(cmd, nullptr);
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", cmd->Pid()));
    EXPECT_EQ(exe.parent_path(), fs::path(data) / "bin");
    EXPECT_TRUE(exe.filename().string().starts_with(key));
  }
  EXPECT_EQ(
      fs::status(fs::path(data) / "bin" / "vek_recorder.exe").permissions() &
          fs::perms::all,
      fs::perms(0755));
  auto gw = companion::Registered("vek_gateway");
  companion::KillAll();
  EXPECT_TRUE(gw->Process()->WaitFor(std::chrono::seconds(20)).has_value());
  options::SetCommandLine({});
  resource::ResetForTest();
}

}  // namespace
}  // namespace vek::packed
