// The recording routes through the real web server, with the node service
// on a fake clock, a recorder that only remembers its starts and a record
// directory of the test's own.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "common/cache/cache.h"
#include "common/testing/temp_dir.h"
#include "internal/iot/controller/iot/testing_routes.h"
#include "internal/iot/logic/nodes/testing_nodes.h"

namespace vek::iot::controller {
namespace {

namespace fs = std::filesystem;
using nodes::testing::RecorderLog;
using nodes::testing::TaskDriver;

// Puts a real sNodes, built on the fixture's fake parts, in the place of the node service, so that
// requests run through routes, controller and recording logic together.
class RecordRoutesTest : public DeviceRoutesTest {
 protected:
  // Members are initialised in the order of their declaration, not of this list. clock_ and tmp_
  // must stay declared before the members built from them, and nodes_ after cache_, log_, driver_
  // and dir_.
  RecordRoutesTest()
      : cache_(cache::New(clock_)),
        driver_(clock_),
        dir_(tmp_.File("record")),
        nodes_(std::make_shared<nodes::sNodes>(nodes::testing::TestNodesDeps(
            cache_, clock_, dir_, log_, driver_))),
        nodes_override_(nodes_) {}

  // Missing parent directories are made too, so the first call also creates the record directory.
  void File(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(tmp_.File("record/" + rel)).parent_path());
    std::ofstream(tmp_.File("record/" + rel), std::ios::binary) << content;
  }
  // The names of the record directory.
  std::set<std::string> Listing() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  FakeClock clock_;
  ::vek::testing::TempDir tmp_;
  cache::Cache cache_;
  RecorderLog log_;
  TaskDriver driver_;
  std::string dir_;
  std::shared_ptr<nodes::sNodes> nodes_;
  // Declared last so that it is destroyed first, while the service it refers to is still alive.
  service::ScopedOverride<INodes> nodes_override_;
};

// Walks one recording through its states: idle, running, refused second start, stopped.
TEST_F(RecordRoutesTest, StartStatusAndStop) {
  json idle = Call("GET", "/devices/record_status");
  EXPECT_EQ(idle["code"], 0);
  // An idle status has no members at all, because zero and empty values are left out.
  EXPECT_EQ(idle["data"], json::object());

  json start = Call("PUT", "/devices/start_record",
                    R"({"duration": 5, "deviceUids": ["ab12"]})");
  EXPECT_EQ(start["code"], 0) << start.dump();
  EXPECT_TRUE(start["data"].is_null());
  json again = Call("PUT", "/devices/start_record", "{}");
  EXPECT_EQ(again["code"], 60);
  EXPECT_EQ(again["message"], "Recording in progress");

  // Each tick stands for one second: after two of them the start lies at now - 2 and the duration
  // is 2 of 5.
  driver_.Tick();
  driver_.Tick();
  json status = Call("GET", "/devices/record_status");
  EXPECT_EQ(status["data"], json({{"recording", true},
                                  {"startTime", clock_.NowSec() - 2},
                                  {"duration", 2},
                                  {"totalDuration", 5},
                                  {"deviceUids", {"ab12"}}}));

  EXPECT_EQ(Call("PUT", "/devices/stop_record")["code"], 0);
  EXPECT_EQ(Call("GET", "/devices/record_status")["data"], json::object());
  // The recorder is looked at only after one more tick following the stop.
  driver_.Tick();
  EXPECT_TRUE(log_.Recorders()[0]->closed());
  // None of these routes goes through the device service.
  EXPECT_TRUE(device_->Calls().empty());
}

TEST_F(RecordRoutesTest, DurationDefaultsTo60AndMustFit32Bits) {
  ASSERT_EQ(Call("PUT", "/devices/start_record", "{}")["code"], 0);
  EXPECT_EQ(Call("GET", "/devices/record_status")["data"]["totalDuration"], 60);
  // Stopped first, so that the refusals below come from the range check (53) and not from a
  // recording in progress (60).
  ASSERT_EQ(Call("PUT", "/devices/stop_record")["code"], 0);
  // Both values lie one step outside the 32-bit range, which runs from -2147483648 to 2147483647.
  for (const char* body :
       {R"({"duration": 2147483648})", R"({"duration": -2147483649})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("PUT", "/devices/start_record", body)["code"], 53);
  }
  // Only the first start reached the recorder; the two refused ones left no trace.
  EXPECT_EQ(log_.Args().size(), 1u);
}

TEST_F(RecordRoutesTest, DownloadServesTheNewestFile) {
  File("vek_record_2025-03-07_14.05.09.bin", "old");
  // The length 9 is given because the content holds a zero byte: 3 + 1 + 5 characters. Without it
  // the string would end after "new" and the test would not show that binary data survives.
  File("vek_record_2025-03-08_09.00.00.bin", std::string("new\0bytes", 9));
  auto r = Curl("'" + base_ + "/devices/download_record'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("new\0bytes", 9));
  EXPECT_EQ(r.Header("content-disposition"),
            "attachment;filename=vek_record_2025-03-08_09.00.00.bin");
}

// The directory is named for 10:00:00 and the file for 09:00:00 of the same day, so the directory
// is the newer recording.
TEST_F(RecordRoutesTest, DownloadZipsANewerDirectoryAndRemovesTheZip) {
  File("vek_record_2025-03-08_09.00.00.bin", "file");
  File("20250308100000/a.bin", "aaaa");
  File("20250308100000/sub/b.bin", "bb");
  const std::set<std::string> before = Listing();
  auto r = Curl("'" + base_ + "/devices/download_record'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-disposition"),
            "attachment;filename=20250308100000.zip");
  // The temporary zip is created inside the record directory, so a leftover would show up here as
  // an extra name.
  EXPECT_EQ(Listing(), before);

  // Kept outside the record directory, in the root of the temporary one.
  const std::string zip_path = tmp_.File("got.zip");
  std::ofstream(zip_path, std::ios::binary) << r.body;
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << err;
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.insert(zip_get_name(za, i, 0));
  }
  zip_close(za);
  // Directories have entries of their own, ending in a slash, and all names start with the
  // recorded directory's name.
  EXPECT_EQ(names, (std::set<std::string>{
                       "20250308100000/", "20250308100000/a.bin",
                       "20250308100000/sub/", "20250308100000/sub/b.bin"}));
}

// Covers three cases in turn: no record directory, an empty one, and a recording that cannot be
// packed. The first two give the same message.
TEST_F(RecordRoutesTest, DownloadFailures) {
  json missing = Call("GET", "/devices/download_record");
  EXPECT_EQ(missing["code"], 60);
  EXPECT_EQ(missing["message"], "record file not found");
  fs::create_directories(dir_);
  EXPECT_EQ(Call("GET", "/devices/download_record")["message"],
            "record file not found");

  // A link to nothing inside the directory: packing fails, nothing is left.
  File("20250308100000/a.bin", "aaaa");
  fs::create_symlink(tmp_.File("gone"), tmp_.File("record/20250308100000/l"));
  const std::set<std::string> before = Listing();
  json packed = Call("GET", "/devices/download_record");
  EXPECT_EQ(packed["code"], 50) << packed.dump();
  // The kind of the failure, in plain words: no path.
  EXPECT_EQ(packed["message"],
            "zip dir 20250308100000.zip: zip: cannot read file information");
  // The zip had already been created when packing failed, so this shows that it is removed on the
  // error path too.
  EXPECT_EQ(Listing(), before);
}

// A record directory whose path leaves no room for the temporary zip's
// longer name.
TEST_F(RecordRoutesTest, NoTemporaryZipAnswers50) {
  fs::path deep = tmp_.path();
  while (deep.string().size() < 4000) deep /= std::string(200, 'd');
  // Pads the path so that the recording's full path is exactly 4090 characters. The 15 is the
  // slash plus the 14 digits of its name, and the 1 is the slash before this part. From a length
  // of 4030 the padding is 44: 4030 + 1 + 44 + 15 = 4090.
  deep /= std::string(4090 - 15 - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size() + 15, 4090u);
  // Still fits the Linux path limit of 4096 bytes, while the zip's name adds the 11 characters of
  // "-XXXXXX.zip" and reaches 4101, so only creating the zip fails.
  fs::create_directories(deep / "20250308100000");
  nodes::NodesDeps deps{cache::New(clock_), clock_};
  deps.record_dir = [dir = deep.string()](const Context&) { return dir; };
  // Takes the place of the fixture's node service for this test, as that one looks in dir_.
  service::ScopedOverride<INodes> nodes(
      std::make_shared<nodes::sNodes>(std::move(deps)));
  json created = Call("GET", "/devices/download_record");
  EXPECT_EQ(created["code"], 50) << created.dump();
  EXPECT_EQ(created["message"],
            "create temp zip file 20250308100000.zip: File name too long");
  // Only the recording itself is left in the directory.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vek::iot::controller
