// The recorder's command line, and the program itself against a broker of
// the test's own on loopback: what it receives on its topics reaches its
// file as whole frames, other topics do not, and SIGTERM ends it.
#include "companion/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/mqtt/client/client.h"
#include "common/mqtt/client/test_brokers.h"
#include "common/testing/temp_dir.h"
#include "utility/process/child.h"

namespace vek::companion_program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers both spellings of the flags, and --topics at the end as well as at the start of the
// command line.
TEST(RecorderFlagsTest, ReadsTheConsolesCommandLine) {
  auto f = ParseRecorderFlags({"--log_level", "info", "--mq_addr",
                               "127.0.0.1:1885", "--data_dir", "/d/record",
                               "--topics", "vek_ccp_trx", "vek_blink_rx"});
  ASSERT_TRUE(f) << f.error().ToString();
  EXPECT_EQ(f->log_level, "info");
  EXPECT_EQ(f->mq_addr, "127.0.0.1:1885");
  EXPECT_EQ(f->data_dir, "/d/record");
  EXPECT_EQ(f->topics,
            (std::vector<std::string>{"vek_ccp_trx", "vek_blink_rx"}));

  // With --topics first, the list has to end at "--data_dir=/x" instead of swallowing it as a
  // topic.
  f = ParseRecorderFlags(
      {"--topics", "a", "--data_dir=/x", "--mq_addr=h:1", "--log_level=debug"});
  ASSERT_TRUE(f) << f.error().ToString();
  EXPECT_EQ(f->topics, std::vector<std::string>{"a"});
  EXPECT_EQ(f->log_level, "debug");

  // Address and folder are present in each row, so the error comes from the row's own words.
  const std::vector<std::string> base = {"--mq_addr", "h:1", "--data_dir",
                                         "/x"};
  // "--topics" without a name is a missing parameter, but an empty name after it is an invalid
  // one. The topic with a NUL is built with its length of 3, since a plain literal would end at
  // the NUL.
  const struct {
    std::vector<std::string> extra;
    Code code;
  } cases[] = {
      {{"--topics"}, Code::kMissingParameter},
      {{}, Code::kMissingParameter},
      {{"--topics", "a", "--seed", "1"}, Code::kInvalidParameter},
      {{"--topics", ""}, Code::kInvalidParameter},
      {{"--topics", std::string("a\0b", 3)}, Code::kInvalidParameter},
      {{"--topics", "a", "--log_level"}, Code::kInvalidParameter},
      {{"--topics", "a", "--log_level="}, Code::kInvalidParameter},
      {{"stray", "--topics", "a"}, Code::kInvalidParameter},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    auto r = ParseRecorderFlags(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  // Covers the address, which `base` supplies in the table above.
  EXPECT_EQ(
      ParseRecorderFlags({"--data_dir", "/x", "--topics", "a"}).error().code,
      Code::kMissingParameter);
}

// 1741356309 is 14:05:09 UTC on 7 March 2025. The expected name also shows that month, day, hour,
// minute and second are padded to two digits.
TEST(RecorderFlagsTest, FileNameIsTheLocalStartTime) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the string that getenv returned; afterwards `old`
  // is only tested for null.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset is called after each change of it.
  tzset();
  EXPECT_EQ(RecordFileName(1741356309), "vek_record_2025-03-07_14.05.09.bin");
  // A variable that was unset is removed again, not left empty, so later tests in this process see
  // the environment they started with.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

struct Frame {
  int64_t ms;
  std::string topic;
  std::string payload;
};

// The inverse of PutLe: starting from the highest byte, 02 01 gives 0x0102. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher bits. The caller makes
// sure that the bytes are there.
uint64_t GetLe(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}

// The frames of a recording; a partial frame at the end fails the test.
std::vector<Frame> ReadFrames(const std::string& data) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at < data.size()) {
    // 10 bytes are the fixed start of a frame: 8 for the time and 2 for the topic length.
    if (data.size() - at < 10) {
      ADD_FAILURE() << "partial frame at " << at;
      break;
    }
    Frame f;
    f.ms = static_cast<int64_t>(GetLe(data, at, 8));
    const size_t tlen = GetLe(data, at + 8, 2);
    f.topic = data.substr(at + 10, tlen);
    // For a frame at 0 with a 2-byte topic and a 2-byte payload, the payload length is at 12, the
    // payload at 16 and the next frame at 18.
    const size_t plen_at = at + 10 + tlen;
    const size_t plen = GetLe(data, plen_at, 4);
    f.payload = data.substr(plen_at + 4, plen);
    at = plen_at + 4 + plen;
    out.push_back(std::move(f));
  }
  return out;
}

// The total is 8 + 2 + 2 + 4 + 2 = 18 bytes, passed explicitly because the text contains zeros.
// The literal is split before "ab" because a and b are hex digits and would otherwise be read as
// part of the escape. The NUL in the payload shows that its length, not a terminator, sets its
// end.
TEST(RecorderFrameTest, FrameLayout) {
  std::string out;
  AppendFrame(out, 0x0102030405060708, "ab", std::string("\0z", 2));
  EXPECT_EQ(out, std::string("\x08\x07\x06\x05\x04\x03\x02\x01"
                             "\x02\x00"
                             "ab"
                             "\x02\x00\x00\x00"
                             "\x00z",
                             18));
}

TEST(RecorderProgramTest, RecordsItsTopicsUntilStopped) {
  ::vek::testing::TempDir tmp("vek_recorder_");
  auto broker = mqtt::testing::MakeBroker("own");
  ASSERT_TRUE(broker->Start());
  // Neither folder of this path exists, so the recorder has to create both.
  const std::string dir = tmp.File("server/record");
  auto p = process::Spawn(
      {VEK_RECORDER_PROGRAM,
       {"--log_level", "info", "--mq_addr", broker->address(), "--data_dir",
        dir, "--topics", "vek_ccp_trx", "vek_blink_rx"},
       process::Output::kInherit});
  ASSERT_TRUE(p) << p.error().ToString();

  mqtt::ConnectConfig cfg;
  cfg.Address = broker->address();
  cfg.ClientId = "recorder_test";
  mqtt::Client client = mqtt::NewClientV3(std::move(cfg));
  ASSERT_TRUE(mqtt::testing::WaitUntil([&] { return client.IsConnected(); }));

  // Gives the content of the first file found, or "" while the folder or the file is not there
  // yet, so it can be polled during the recorder's start. That there is just one file is checked
  // at the end.
  auto recording = [&]() -> std::string {
    if (!fs::is_directory(dir)) return "";
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    return "";
  };
  // Published until recorded: the recorder subscribes once it is connected.
  const std::string payload("\x01\x00\xFFraw", 6);
  // QoS 0 messages sent before the subscription are lost, hence the repeats, and the file may end
  // up with several copies. The payload holds a NUL and a 0xFF to show that bytes pass unchanged.
  ASSERT_TRUE(mqtt::testing::WaitUntil([&] {
    (void)client.Publish("vek_ccp_trx", 0, false, payload);
    return !recording().empty();
  }));
  // Each round sends vek_other ahead of vek_blink_rx, giving an unwanted recording the chance to
  // show up. The file is read while the recorder may be appending, which relies on frames being
  // written whole.
  ASSERT_TRUE(mqtt::testing::WaitUntil([&] {
    (void)client.Publish("vek_other", 0, false, "ignored");
    (void)client.Publish("vek_blink_rx", 0, false, "blink");
    for (const Frame& f : ReadFrames(recording())) {
      if (f.topic == "vek_blink_rx") return true;
    }
    return false;
  }));
  client.Close();

  ASSERT_TRUE((*p)->Kill(SIGTERM));
  auto exit = (*p)->WaitFor(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // One run must leave one file, which also justifies reading only the first one above.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("vek_record_") && names[0].ends_with(".bin"))
      << names[0];
  // The mode must be exactly 0600: readable and writable by the owner, with no other permission
  // bit set.
  EXPECT_EQ(
      (fs::status(fs::path(dir) / names[0]).permissions() & fs::perms::all),
      fs::perms::owner_read | fs::perms::owner_write);
  // The map folds the repeated messages into one entry per topic. Comparing it as a whole also
  // proves that vek_other was not recorded.
  std::map<std::string, std::string> seen;
  for (const Frame& f : ReadFrames(recording())) {
    // This bound lies in November 2023. A stamp in seconds would be about a thousand times smaller
    // and fail.
    EXPECT_GT(f.ms, 1'700'000'000'000);
    seen[f.topic] = f.payload;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"vek_ccp_trx", payload}, {"vek_blink_rx", "blink"}}));
}

}  // namespace
}  // namespace vek::companion_program
