#include "companion/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <filesystem>

#include "utility/process/child.h"
#include "utility/process/line_reader.h"

namespace vek::companion_program {
namespace {

namespace fs = std::filesystem;

TEST(ParseFlagsTest, Table) {
  const ProgramInfo strict{"gateway", "1.0.0", true, true};
  const ProgramInfo loose{"recorder", "", false, false};
  const struct {
    const ProgramInfo* info;
    std::vector<std::string> args;
    Code code;  // kOk: parses
    std::string dir, mq;
  } cases[] = {
      {&strict,
       {"--data_dir", "/d x", "--mq_addr", "127.0.0.1:1885"},
       Code::kOk,
       "/d x",
       "127.0.0.1:1885"},
      {&strict, {"--mq_addr=h:1", "--data_dir=/d"}, Code::kOk, "/d", "h:1"},
      {&strict, {"--data_dir", "/d"}, Code::kMissingParameter, "", ""},
      {&strict, {"--data_dir"}, Code::kInvalidParameter, "", ""},
      {&strict,
       {"--data_dir=", "--mq_addr=h:1"},
       Code::kInvalidParameter,
       "",
       ""},
      {&strict,
       {"--verbose", "--data_dir", "/d", "--mq_addr", "h:1"},
       Code::kInvalidParameter,
       "",
       ""},
      {&loose, {}, Code::kOk, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto f = ParseFlags(*c.info, c.args);
    if (c.code != Code::kOk) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(f) << f.error().ToString();
    EXPECT_EQ(f->data_dir, c.dir);
    EXPECT_EQ(f->mq_addr, c.mq);
  }
}

TEST(GatewayProgramTest, CreatesItsDataFolderAndRunsUntilTerminated) {
  char tmpl[] = "/tmp/vek_gw_XXXXXX";
  std::string dir = std::string(::mkdtemp(tmpl)) + "/data/gateway";
  auto p = process::Spawn({VEK_GATEWAY_PROGRAM,
                           {"--data_dir", dir, "--mq_addr", "127.0.0.1:1885"},
                           process::Output::kPipe});
  ASSERT_TRUE(p) << p.error().ToString();
  FILE* out = ::fdopen((*p)->TakeStdout(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out),
            nullptr);  // blocks until it has started
  EXPECT_NE(std::string(line).find("started"), std::string::npos) << line;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE((*p)->Exited());

  ASSERT_TRUE((*p)->Kill(SIGTERM));
  auto exit = (*p)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);
  std::fclose(out);
  (void)::close((*p)->TakeStderr());
  fs::remove_all(fs::path(dir).parent_path().parent_path());
}

}  // namespace
}  // namespace vek::companion_program
