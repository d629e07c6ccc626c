/*
 * Drives the recorder through a fake world: a test starts a recording, publishes positions, moves
 * the fake clock, calls Tick and reads the CSV lines back. Rows reach the file on a tick, and Tick
 * answers how many recording tasks still run, so the order of publishing, advancing and ticking
 * decides what a check sees. A stopped task also needs a tick before it is gone. The table test
 * near the end checks the number and file name helpers without that world.
 */
#include "internal/location/logic/record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/log_capture.h"
#include "internal/location/logic/testing/record_world.h"

namespace vek::location {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake clock starts at 2023-11-14 22:13:20 UTC.
constexpr char kFirstFile[] = "pos-20231114221320.csv";

class RecordTest : public ::testing::Test {
 protected:
  // The names are chosen for CSV quoting: one holds a comma and quotes, one starts with a space,
  // and one needs no quotes.
  RecordTest() {
    w_.devices.AddDevice("t1", DeviceType::kTag, "Tag, \"one\"");
    w_.devices.AddDevice("t2", DeviceType::kTag, " two");
    w_.devices.AddDevice("t3", DeviceType::kTag, "three");
  }
  Status Start(int32_t duration, std::vector<std::string> uids) {
    return w_.recorder->StartRecord(w_.ctx, {duration, std::move(uids)});
  }
  // A failed read is reported by the EXPECT, and the default output lets the calling test run on
  // without dereferencing an empty result.
  LoadDeviceRecordStatusOutput StatusNow() {
    auto r = w_.recorder->RecordStatus(w_.ctx);
    EXPECT_TRUE(r);
    return r ? *r : LoadDeviceRecordStatusOutput{};
  }

  // Declared before the world, so capture starts before the world is built and ends after it is
  // destroyed.
  vek::testing::ScopedLogCapture log_;
  testing::RecordWorld w_;
};

TEST_F(RecordTest, RecordsTheListedTagsUntilTheEnd) {
  ASSERT_TRUE(Start(10, {"t1", "t2"}));
  w_.clock.Advance(milliseconds(42));
  // The coordinates cover plain, very small and large numbers; the time column takes the 42 ms
  // from the clock and shows .042.
  w_.Publish("t1", {{"mapId", 7}, {"pos", {1.5, 1e-5, 1234567.0}}});
  w_.Publish("t3", {{"mapId", 7}, {"pos", {1, 2, 3}}});  // not listed
  w_.Publish("t2", {{"mapId", 0}, {"pos", {-0.25, 100000, 0}}});
  w_.Publish("T1", {{"mapId", 7}, {"pos", {1, 2, 3}}});  // exact uids only
  // Rows wait in the buffer until the task's tick flushes them.
  EXPECT_EQ(w_.Lines(kFirstFile).size(), 0u);
  // 42 + 958 ms make one full second, so this tick is the one at start + 1.
  w_.clock.Advance(milliseconds(958));
  EXPECT_EQ(w_.Tick(), 1u);
  // A name with a comma or quote is wrapped in quotes with inner quotes doubled, and a leading
  // space also forces quotes. A map id of 0 is written like any other.
  EXPECT_EQ(w_.Lines(kFirstFile),
            (std::vector<std::string>{
                "UID,name,time,x,y,z,mapId",
                "t1,\"Tag, \"\"one\"\"\",2023-11-14 22:13:20.042,1.5,1e-05,"
                "1.234567e+06,7",
                "t2,\" two\",2023-11-14 22:13:20.042,-0.25,100000,0,0"}));

  // Every tick up to start + 10 renews the key and goes on; the one at
  // start + 11 ends.
  for (int s = 2; s <= 10; ++s) {
    w_.clock.Advance(seconds(1));
    ASSERT_EQ(w_.Tick(), 1u) << s;
    if (s == 4) {
      auto st = StatusNow();
      EXPECT_TRUE(st.Recording);
      // Duration is the time elapsed: one second before the loop plus three turns of it (s = 2, 3,
      // 4) gives 4.
      EXPECT_EQ(st.Duration, 4);
      EXPECT_EQ(st.TotalDuration, 10);
      EXPECT_EQ(st.StartTime, 1700000000);
      EXPECT_EQ(st.DeviceUids, (std::vector<std::string>{"t1", "t2"}));
    }
  }
  // Published at start + 10, after that second's tick, so this row is still buffered when the
  // recording ends.
  w_.Publish("t1", {{"mapId", 7}, {"pos", {9, 9, 9}}});
  w_.clock.Advance(seconds(1));
  // The ending tick must flush before it finishes, or the row stamped 22:13:30.000 would be lost.
  EXPECT_EQ(w_.Tick(), 0u);
  EXPECT_FALSE(StatusNow().Recording);
  const auto lines = w_.Lines(kFirstFile);
  // The header, the two rows of the first second and the late one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "t1,\"Tag, \"\"one\"\"\",2023-11-14 22:13:30.000,9,9,9,7");
  // Unsubscribed: later positions are not written anywhere.
  w_.Publish("t1", {{"mapId", 7}, {"pos", {1, 1, 1}}});
  EXPECT_EQ(w_.Lines(kFirstFile).size(), 4u);
}

TEST_F(RecordTest, ShortDurationsBecomeFiveSeconds) {
  // Zero, a negative value and one just under the limit are all raised to 5.
  for (int32_t d : {0, -3, 4}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(Start(d, {"t1"}));
    EXPECT_EQ(StatusNow().TotalDuration, 5);
    ASSERT_TRUE(w_.recorder->StopRecord(w_.ctx));
    // The stopped task goes away at its next tick; ticking here lets each pass begin with no task
    // left over.
    w_.clock.Advance(seconds(1));
    EXPECT_EQ(w_.Tick(), 0u);
  }
}

TEST_F(RecordTest, RefusedStarts) {
  // Two uids are asked for but only t1 exists, and one missing device refuses the whole start.
  auto st = Start(60, {"t1", "nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
  EXPECT_EQ(st.error().message, "part device not exist or not online");
  // The devices are checked before a file is created, so a refused start leaves none behind.
  EXPECT_TRUE(w_.Files().empty());
  // The placeholder holds the key for its 3 s.
  w_.clock.Advance(milliseconds(2900));
  // At 2.9 s the refused start still blocks even a valid one.
  st = Start(60, {"t1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  EXPECT_EQ(st.error().message, "Recording in progress");
  // 2900 + 200 = 3100 ms, just past the 3 s, so the key has expired without a stop.
  w_.clock.Advance(milliseconds(200));
  ASSERT_TRUE(Start(60, {"t1"}));
  // A second start while one runs.
  st = Start(60, {"t2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Recording in progress");
  // The refused start must not replace the uids of the recording that is running.
  EXPECT_EQ(StatusNow().DeviceUids, (std::vector<std::string>{"t1"}));
  // A repeated uid is a mismatch too.
  ASSERT_TRUE(w_.recorder->StopRecord(w_.ctx));
  // Two uids are listed but they name one device. The code is kInvalidParameter and not "Recording
  // in progress", which also shows that the stop released the key at once.
  st = Start(60, {"t1", "t1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalidParameter);
}

TEST_F(RecordTest, StopWhileIdleSucceeds) {
  EXPECT_TRUE(w_.recorder->StopRecord(w_.ctx));
  EXPECT_FALSE(StatusNow().Recording);
}

TEST_F(RecordTest, APositionWithoutThreeNumbersIsNotWritten) {
  ASSERT_TRUE(Start(60, {"t1"}));
  // Two coordinates instead of three: the row is dropped with a log line.
  w_.Publish("t1", {{"mapId", 7}, {"pos", {1, 2}}});
  EXPECT_TRUE(log_.HasLine(
      "error process location pos exception record pos needs three numbers"));
  w_.Publish("t1", {{"mapId", 7}, {"pos", {1, 2, 3}}});
  w_.clock.Advance(seconds(1));
  EXPECT_EQ(w_.Tick(), 1u);  // the recording goes on
  // The header and the one complete position.
  EXPECT_EQ(w_.Lines(kFirstFile).size(), 2u);
}

// A stop and a new start before the old task's next tick: the old task ends
// on its own, leaving the new recording's key, handler and rows alone.
TEST_F(RecordTest, QuickStopAndRestart) {
  ASSERT_TRUE(Start(60, {"t1"}));
  w_.Publish("t1", {{"mapId", 1}, {"pos", {1, 1, 1}}});
  ASSERT_TRUE(w_.recorder->StopRecord(w_.ctx));
  ASSERT_TRUE(Start(60, {"t2"}));
  // t1 belongs to the stopped recording and is not in the new list, so this position must appear
  // in neither file.
  w_.Publish("t1", {{"mapId", 1}, {"pos", {2, 2, 2}}});
  w_.Publish("t2", {{"mapId", 2}, {"pos", {3, 3, 3}}});
  w_.clock.Advance(seconds(1));
  EXPECT_EQ(w_.Tick(), 1u);  // the old task ended, the new one runs
  EXPECT_TRUE(StatusNow().Recording);
  EXPECT_EQ(StatusNow().DeviceUids, (std::vector<std::string>{"t2"}));
  w_.Publish("t2", {{"mapId", 2}, {"pos", {4, 4, 4}}});
  w_.clock.Advance(seconds(1));
  EXPECT_EQ(w_.Tick(), 1u);
  // Both started in the same second: two files.
  const auto files = w_.Files();
  // The name for second 20 is taken by the first recording, so the second one moves on to 21
  // although the clock had not advanced.
  ASSERT_EQ(files, (std::vector<std::string>{"pos-20231114221320.csv",
                                             "pos-20231114221321.csv"}));
  EXPECT_EQ(w_.Lines(files[0]).size(), 2u);  // header and the first row
  const auto second = w_.Lines(files[1]);
  // The header and the two t2 rows, one flushed by each tick.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_TRUE(second[1].starts_with("t2,"));
  EXPECT_TRUE(second[2].ends_with(",4,4,4,2"));
  auto newest = w_.recorder->DownloadRecordFile(w_.ctx);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Name, files[1]);
}

TEST_F(RecordTest, DownloadTakesTheLatestStartTime) {
  auto none = w_.recorder->DownloadRecordFile(w_.ctx);  // no directory
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::kOperationFailed);
  EXPECT_EQ(none.error().message, "record file not found");
  std::filesystem::create_directories(w_.Dir());
  none = w_.recorder->DownloadRecordFile(w_.ctx);  // empty
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "record file not found");
  // The stamp may have text before and after it, as in the winner from 2025. February 30, the
  // stamp of four digits and notes.txt are there as names without a usable time, which must not
  // disturb the choice.
  for (const char* name :
       {"pos-20240101000000.csv", "x-pos-20250301143005.csv.bak",
        "pos-20240230000000.csv", "notes.txt", "pos-2025.csv",
        "pos-20231231235959.csv"}) {
    std::ofstream(std::filesystem::path(w_.Dir()) / name) << "x";
  }
  auto got = w_.recorder->DownloadRecordFile(w_.ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "x-pos-20250301143005.csv.bak");
  EXPECT_EQ(got->Path, w_.Dir() + "/x-pos-20250301143005.csv.bak");
}

TEST(RecordTextTest, NumbersFieldsAndNames) {
  // The cases pin the switch to exponent form: 0.0001 and 123456 stay plain while 1e-5 and 1e6 do
  // not. The exponent has at least two digits, and the digits are as many as the value needs to
  // read back unchanged, 17 for 0.1 + 0.2.
  const struct {
    double v;
    const char* text;
  } numbers[] = {{0, "0"},
                 {1.5, "1.5"},
                 {1e-5, "1e-05"},
                 {0.0001, "0.0001"},
                 {123456, "123456"},
                 {1e6, "1e+06"},
                 {1234567, "1.234567e+06"},
                 {-2.5e-7, "-2.5e-07"},
                 {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : numbers) EXPECT_EQ(CsvNumber(c.v), c.text) << c.v;

  // File names carry local time, so the zone must be fixed before they are turned into Unix times;
  // tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  // Text around the "pos-" and ".csv" pattern is allowed, but exactly 14 digits must stand between
  // them. The refused names have 13 digits, a letter, month 13, no digits, or a "-1" before
  // ".csv". The 1970 name is a real date, but its time is 0 and counts as no time.
  const struct {
    const char* name;
    std::optional<int64_t> time;
  } names[] = {{"pos-20231114221320.csv", 1700000000},
               {"a-pos-20231114221320.csv-b", 1700000000},
               {"pos-19700101000000.csv", std::nullopt},
               {"pos-2023111422132.csv", std::nullopt},
               {"pos-2023111422132x.csv", std::nullopt},
               {"pos-20231314221320.csv", std::nullopt},
               {"pos-.csv", std::nullopt},
               {"pos-20231114221320-1.csv", std::nullopt}};
  for (const auto& c : names) {
    EXPECT_EQ(RecordFileTime(c.name), c.time) << c.name;
  }
}

// The client learns what kind of failure it was, never the path; the log
// keeps the path.
TEST_F(RecordTest, FailedStartsNameTheKindOfFailureButNoPath) {
  // A plain file at the directory's path makes creating the directory fail.
  std::ofstream(w_.Dir()) << "a file where the directory belongs";
  auto st = Start(60, {"t1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kOperationFailed);
  // Which of the two error texts comes back depends on the standard library, so either is
  // accepted.
  EXPECT_TRUE(st.error().message ==
                  "create record directory failed: "
                  "File exists" ||
              st.error().message ==
                  "create record directory failed: "
                  "Not a directory")
      << st.error().message;
  EXPECT_EQ(st.error().message.find(w_.Dir()), std::string::npos);
  EXPECT_NE(st.error().cause.find(w_.Dir()), std::string::npos);
}

}  // namespace
}  // namespace vek::location
