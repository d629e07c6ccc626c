/*
 * Checks how the companion programs turn a command line and an optional settings file into
 * settings, and how the gateway program acts on them. The table tests call ParseFlags and
 * ResolveSimOptions directly, in the order a program uses them, while ReadSimFile is tried against
 * a temporary folder. The gateway tests then start the built program as a child process and judge
 * it from outside: by its exit code, its output and the folder it makes. Each of those waits is
 * bounded or ends with the child's output, so the child has to report or exit for the test to go
 * on.
 */
#include "companion/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "utility/process/child.h"
#include "utility/process/line_reader.h"

namespace vek::companion_program {
namespace {

namespace fs = std::filesystem;

// The strict program requires both flags and the loose one neither, so an empty command line
// parses only for the latter. The rows keep two errors apart: an absent flag is kMissingParameter,
// while a flag that is present without a value, written "--data_dir" or "--data_dir=", is
// kInvalidParameter.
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
    // The rows share the same assertions, so the arguments in the trace are what identifies a
    // failing row.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto f = ParseFlags(*c.info, c.args);
    if (c.code != Code::kOk) {
      // ASSERT leaves the whole test, so the rows after a failing one do not run; it is needed
      // because error() is read next.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(f) << f.error().ToString();
    EXPECT_EQ(f->data_dir, c.dir);
    EXPECT_EQ(f->mq_addr, c.mq);
  }
}

// Runs parsing and resolving as one chain. A bad value may be refused at either step, so a row
// fixes only the error code and not which function found it.
TEST(ParseFlagsTest, SimulationFlagsAndSettingsFile) {
  // The last two values are `simulation` and `bench`: the gateway takes the simulation flags
  // without --bench, the location engine takes both, and the recorder, which leaves them at their
  // defaults, takes neither.
  const ProgramInfo gateway{"gateway", "1.0.0", true, true, true, false};
  const ProgramInfo location{"location", "1.0.0", true, true, true, true};
  const ProgramInfo recorder{"recorder", "", false, false};
  // Holds the flags the programs require, so a failing row fails because of its own words or file
  // and not for a missing parameter.
  const std::vector<std::string> base = {"--data_dir", "/d", "--mq_addr",
                                         "h:1"};
  const struct {
    const ProgramInfo* info;
    std::vector<std::string> extra;
    std::string file;  // settings file text; "" for none
    Code code;         // kOk: resolves to `want`
    // In field order: seed, anchors, tags, rate, bench_seconds. For example {9, 4, 7, 0.5, 0}
    // takes seed and rate from the file, 7 tags from the command line over the file's 2, and the
    // default 4 anchors. A rate of 2000 passes only together with a bench time, which lifts the
    // limit of 1000.
    SimOptions want;
  } cases[] = {
      {&gateway, {}, "", Code::kOk, {}},
      {&gateway,
       {"--seed", "18446744073709551615", "--anchors=6", "--tags", "0",
        "--rate=2.5"},
       "",
       Code::kOk,
       {18446744073709551615ull, 6, 0, 2.5, 0}},
      // The file fills in; the command line wins over it.
      {&gateway,
       {"--tags=7"},
       R"({"seed": 9, "tags": 2, "rate": 0.5})",
       Code::kOk,
       {9, 4, 7, 0.5, 0}},
      {&location,
       {"--bench=3", "--rate=50000"},
       "",
       Code::kOk,
       {1, 4, 3, 50000, 3}},
      {&location,
       {},
       R"({"bench": 2, "rate": 2000})",
       Code::kOk,
       {1, 4, 3, 2000, 2}},
      // Out of range, not a number, not allowed here.
      {&gateway, {"--rate=2000"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--rate=0"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--rate=nan"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--anchors=0"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--anchors=65"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--tags=-1"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--seed=-1"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--seed=1x"}, "", Code::kInvalidParameter, {}},
      {&gateway, {"--bench=1"}, "", Code::kInvalidParameter, {}},
      {&recorder, {"--seed=1"}, "", Code::kInvalidParameter, {}},
      {&location, {"--bench=-1"}, "", Code::kInvalidParameter, {}},
      {&gateway, {}, R"({"seeds": 1})", Code::kInvalidParameter, {}},
      {&gateway, {}, R"({"mq_addr": "h:2"})", Code::kInvalidParameter, {}},
      {&gateway, {}, R"({"tags": "3"})", Code::kInvalidParameter, {}},
      {&gateway, {}, R"({"tags": 2.5})", Code::kInvalidParameter, {}},
      {&gateway, {}, "[1, 2]", Code::kInvalidParameter, {}},
      {&gateway, {}, "{", Code::kInvalidParameter, {}},
      {&gateway, {}, " ", Code::kInvalidParameter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra) + " file " + c.file);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto f = ParseFlags(*c.info, args);
    // A parse error is carried over into the same Result, so the checks below treat both steps
    // alike.
    Result<SimOptions> sim =
        f ? ResolveSimOptions(*c.info, *f, c.file) : Error(f.error());
    if (c.code != Code::kOk) {
      ASSERT_FALSE(sim);
      EXPECT_EQ(sim.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(sim) << sim.error().ToString();
    EXPECT_EQ(*sim, c.want);
  }
}

// One Flags value is reused through the steps and the files pile up in the folder, so the order of
// the steps matters.
TEST(ReadSimFileTest, ConfigFlagElseDataFolder) {
  const vek::testing::TempDir tmp("vek_sim_");
  const fs::path& dir = tmp.path();
  Flags f;
  f.data_dir = dir.string();
  auto none = ReadSimFile(f);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");  // no file: the defaults

  { std::ofstream(dir / "sim.json") << R"({"tags": 5})"; }
  // The stream above was a temporary, so the file is flushed and closed before it is read here.
  auto own = ReadSimFile(f);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, R"({"tags": 5})");

  // sim.json is still in the folder at this point, so the error also shows that a named file that
  // cannot be read does not fall back to it.
  f.config = (dir / "other.json").string();
  auto missing = ReadSimFile(f);
  ASSERT_FALSE(missing);  // a named file must exist
  EXPECT_EQ(missing.error().code, Code::kInvalidParameter);

  { std::ofstream(f.config); }
  // Reading an empty file succeeds and resolving it fails. With no file at all the text "" means
  // the defaults, so the two cases must stay distinguishable.
  auto empty = ReadSimFile(f);
  ASSERT_TRUE(empty);
  const ProgramInfo gateway{"gateway", "1.0.0", true, true, true, false};
  auto resolved = ResolveSimOptions(gateway, f, *empty);
  ASSERT_FALSE(resolved);  // an empty file is no JSON object
  EXPECT_EQ(resolved.error().code, Code::kInvalidParameter);

  { std::ofstream(f.config) << std::string(70 * 1024, ' ') << "{}"; }
  // The text is 70 * 1024 + 2 = 71682 bytes of valid JSON, since leading blanks are allowed; only
  // its size can be the reason for refusing it.
  auto big = ReadSimFile(f);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, Code::kInvalidParameter);
}

// 100 anchors is above the limit of 64. The program has to end by itself with 2, the status for a
// bad command line; one that ignored the file would keep running and fail the bounded wait.
TEST(GatewayProgramTest, BadSettingsFileIsABadCommandLine) {
  const vek::testing::TempDir tmp("vek_gw_");
  const fs::path& dir = tmp.path();
  { std::ofstream(dir / "sim.json") << R"({"anchors": 100})"; }
  auto p = process::Spawn(
      {VEK_GATEWAY_PROGRAM,
       {"--data_dir", dir.string(), "--mq_addr", "127.0.0.1:1"}});
  ASSERT_TRUE(p) << p.error().ToString();
  auto exit = (*p)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 2);
}

TEST(GatewayProgramTest, CreatesItsDataFolderAndRunsUntilTerminated) {
  const vek::testing::TempDir tmp("vek_gw_");
  // Neither "data" nor "gateway" exists yet, so the program has to create the parent folder too.
  const std::string dir = tmp.File("data/gateway");
  auto p = process::Spawn({VEK_GATEWAY_PROGRAM,
                           {"--data_dir", dir, "--mq_addr", "127.0.0.1:1"},
                           process::Output::kPipe});
  ASSERT_TRUE(p) << p.error().ToString();
  // The stream takes over the descriptor, so the fclose at the end closes both.
  FILE* out = ::fdopen((*p)->TakeStdout(), "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out),
            nullptr);  // blocks until it has started
  EXPECT_NE(std::string(line).find("started"), std::string::npos) << line;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE((*p)->Exited());

  // Run blocks the stop signals before it logs the start, so once that line has been read a
  // SIGTERM reaches WaitForStop instead of killing the process.
  ASSERT_TRUE((*p)->Kill(SIGTERM));
  auto exit = (*p)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value());
  // Tells a normal return with status 0 from death by the signal.
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);
  // Closed only after the exit: a program still printing into a closed pipe would get SIGPIPE and
  // could end by that signal.
  std::fclose(out);
  (void)::close((*p)->TakeStderr());
}

}  // namespace
}  // namespace vek::companion_program
