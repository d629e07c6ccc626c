/*
 * Tests version parsing, extraction and the start of the companions with real files and processes.
 * Each fixture test works in its own temporary data folder, set through the data.path option;
 * resource packs are built in memory by Pack and added by AddTestPack. The command line, the
 * resource tree and the child registry are global to the process, so the fixture resets them
 * around each test.
 */
#include "internal/cmd/companion/bin_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/resource/resource_tree.h"
#include "common/testing/temp_dir.h"
#include "internal/cmd/companion/cmd.h"
#include "internal/cmd/companion/test_log.h"
#include "utility/options/options.h"
#include "utility/process/testing.h"

namespace vek::companion {
namespace {

namespace fs = std::filesystem;
constexpr auto kWait = std::chrono::seconds(20);

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pack blob in the resource tree's format.
std::string Pack(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // After this mark each file follows as path length (4 bytes), path, data length (8 bytes) and
  // data, the lengths with the low byte first: put(3, 4) adds 03 00 00 00.
  std::string out = "VEKPACK1";
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& [path, data] : files) {
    put(path.size(), 4);
    out += path;
    put(data.size(), 8);
    out += data;
  }
  return out;
}

// The tree refers to the blob's bytes, so every blob lives as long as the
// test program.
Status AddTestPack(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // Each string is its own heap object, so growing the vector does not move bytes the tree already
  // refers to.
  static auto* blobs = new std::vector<std::unique_ptr<std::string>>();
  blobs->push_back(std::make_unique<std::string>(Pack(files)));
  return resource::AddPack(*blobs->back());
}

class BinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::Log();
    // Puts the bin folder inside the temporary folder, before anything looks up a path.
    options::SetCommandLine({"--data.path=" + data_});
    resource::ResetForTest();
  }
  void TearDown() override {
    // Children run from the temporary folder, so they are killed while tmp_ still exists.
    KillAll();
    options::SetCommandLine({});
    resource::ResetForTest();
  }
  std::string Bin(const std::string& name = "") const {
    return (fs::path(data_) / "bin" / name).string();
  }
  // The file gets no execute permission, which is enough for the name rules and makes a start
  // fail.
  void Touch(const std::string& name) {
    fs::create_directories(Bin());
    std::ofstream(Bin(name)) << "x";
  }

  const vek::testing::TempDir tmp_{"vek_bin_"};
  const std::string data_ = tmp_.str();
  Context ctx_;
};

// For x_v1.512.0.exe, 512 << 16 equals 2 << 24, and OR with 1 << 24 gives 3 << 24. The part
// 99999999999 does not fit 32 bits and counts 0, leaving 1 << 16 from the minor number.
TEST(ParseVersionTest, Table) {
  const struct {
    std::string path;
    uint32_t want;
  } cases[] = {
      {"vek_gateway_v1.11.3.exe", 1u << 24 | 11u << 16 | 3u << 8},
      {"vek_gateway_v1.12.0.exe", 1u << 24 | 12u << 16},
      {"vek_location_v1.26.6.4.exe", 1u << 24 | 26u << 16 | 6u << 8 | 4u},
      {"x_v1.512.0.exe", 3u << 24},  // a part over 255 overlaps the next (OR)
      {"x_v0.0.0.300", 300u},
      {"/opt/v9.9.9/vek_gateway_v1.0.0.exe", 1u << 24},  // the base name counts
      {"vek_gateway.exe", 0},
      {"x_v1.2.exe", 0},
      {"x_v99999999999.1.0.exe",
       1u << 16},         // a part that does not read counts 0
      {"v1.2.3.exe", 0},  // the "v" needs something before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParseVersion(c.path), c.want);
  }
}

// As text v1.9.0 would sort after v1.11.3; as numbers 11 beats 9. The last case has no version at
// all and is still found, since the first candidate is taken whatever its version.
TEST_F(BinFilesTest, QueryLatestVersionComparesNumbersAndNeedsLowerCaseExe) {
  const struct {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{"vek_gateway_v1.11.3.exe", "vek_gateway_v1.12.0.exe"},
       "vek_gateway_v1.12.0.exe"},
      {{"vek_gateway_v1.11.3.exe", "vek_gateway_v1.9.0.exe"},
       "vek_gateway_v1.11.3.exe"},
      {{"VEK_GATEWAY_V2.0.0.EXE", "vek_gateway_v2.0.0.EXE",
        "vek_gateway_v1.11.3.exe"},
       "vek_gateway_v1.11.3.exe"},
      {{"vek_gateway_v3.0.0.txt", "vek_location_v9.0.0.exe",
        "old_vek_gateway_v5.0.0.exe"},
       ""},
      {{"vek_gateway.exe"}, "vek_gateway.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case needs a fresh folder, or files of the case before could win.
    fs::remove_all(Bin());
    fs::create_directories(Bin());
    for (const auto& f : c.files) Touch(f);
    auto got = QueryLatestVersion(Bin(), "vek_gateway");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want.empty() ? "" : Bin(c.want));
  }
  auto missing = QueryLatestVersion(Bin("nope"), "vek_gateway");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kOperationFailed);
  EXPECT_TRUE(missing.error().message.starts_with("find latest version, err "))
      << missing.error().message;
}

TEST_F(BinFilesTest, ExtractionWritesMissingProgramsAndKeepsReplacedOnes) {
  ASSERT_TRUE(AddTestPack({{"manifest/bin/a_v1.0.0.exe", "AAA"},
                           {"manifest/bin/b.exe", "BBB"},
                           {"manifest/bin/sub/c.exe", "not listed"}}));
  CopyBinFiles(Bin());
  EXPECT_EQ(Slurp(Bin("a_v1.0.0.exe")), "AAA");
  EXPECT_EQ(Slurp(Bin("b.exe")), "BBB");
  EXPECT_FALSE(fs::exists(Bin("c.exe")));
  EXPECT_FALSE(fs::exists(Bin("sub")));
  EXPECT_EQ(fs::status(Bin("a_v1.0.0.exe")).permissions() & fs::perms::all,
            fs::perms(0755));

  // One file is changed and the other removed: the second run must leave the first alone and write
  // only the second.
  std::ofstream(Bin("b.exe"), std::ios::trunc) << "replaced by hand";
  fs::remove(Bin("a_v1.0.0.exe"));
  CopyBinFiles(Bin());
  EXPECT_EQ(Slurp(Bin("a_v1.0.0.exe")), "AAA");
  EXPECT_EQ(Slurp(Bin("b.exe")), "replaced by hand");
  // Only the programs: no temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Bin()))
    ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(BinFilesTest, MissingCompanionAbortsWithItsMessage) {
  // The folder must exist, or the listing itself would fail with kOperationFailed instead of
  // kNotFound.
  fs::create_directories(Bin());
  auto gw = RunGateway(ctx_);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().code, Code::kNotFound);
  EXPECT_EQ(gw.error().message, "vek gateway bin file not found");
  Touch("vek_gateway_v1.0.0.EXE");
  auto loc = RunLocation(ctx_);
  ASSERT_FALSE(loc);
  EXPECT_EQ(loc.error().message, "vek location bin file not found");
}

TEST_F(BinFilesTest, RunBinFilesExtractsAndStartsBothWithTheirCommandLines) {
  // The bundled programs are copies of one test child, whose report gives its pid and arguments.
  std::string child = Slurp(VEK_TEST_CHILD);
  ASSERT_FALSE(child.empty());
  ASSERT_TRUE(AddTestPack({{"manifest/bin/vek_gateway_v1.11.3.exe", child},
                           {"manifest/bin/vek_location_v1.26.6.exe", child},
                           {"manifest/bin/vek_recorder.exe", child}}));
  // The FIFOs are made before the children start, so the folder is needed ahead of CopyBinFiles.
  // Their .report ending keeps them out of QueryLatestVersion, which wants .exe.
  fs::create_directories(Bin());
  for (const char* name :
       {"vek_gateway_v1.11.3.exe", "vek_location_v1.26.6.exe"}) {
    ASSERT_EQ(::mkfifo((Bin(name) + ".report").c_str(), 0600), 0);
  }
  ASSERT_TRUE(RunBinFiles(ctx_));
  auto gw = Registered("vek_gateway");
  auto loc = Registered("vek_location");
  ASSERT_TRUE(gw && loc);
  EXPECT_EQ(
      *process::testkit::ReadReport(Bin("vek_gateway_v1.11.3.exe"), kWait),
      fmt::format("{} --data_dir {}/gateway --mq_addr 127.0.0.1:1885",
                  gw->Pid(), data_));
  EXPECT_EQ(
      *process::testkit::ReadReport(Bin("vek_location_v1.26.6.exe"), kWait),
      fmt::format("{} --data_dir {}/location --mq_addr 127.0.0.1:1885",
                  loc->Pid(), data_));
  // Extracted like the others, though neither start looks for its prefix.
  EXPECT_TRUE(fs::exists(Bin("vek_recorder.exe")));
}

TEST_F(BinFilesTest, CompanionThatCannotStartAbortsWithExecMessage) {
  Touch("vek_gateway_v1.0.0.exe");  // not executable
  // The spawn fails before Exec registers anything, hence the null lookup at the end.
  auto st = RunGateway(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_TRUE(st.error().message.starts_with("exec gateway cmd, err "))
      << st.error().message;
  EXPECT_EQ(Registered("vek_gateway"), nullptr);
}

}  // namespace
}  // namespace vek::companion
