// The file routes through the real web server: the firmware upload, the
// three CSV exports and the network-parameter import, with a recording fake
// of the device service and a private temporary directory that must be empty
// again after every request.
#include "internal/iot/controller/iot/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/utils/csv/csv.h"
#include "internal/iot/controller/iot/testing_routes.h"

namespace vek::iot::controller {
namespace {

namespace fs = std::filesystem;

// Exactly 32 lower-case hex digits, so that cases can go wrong by one character through substr(1)
// or an appended "0".
constexpr char kSum[] = "0123456789abcdef0123456789abcdef";
constexpr char kBom[] = "\xEF\xBB\xBF";

// Uses a regular expression as the reference for the hand-written parser: both must accept the
// same names and split them alike. Group 4 is the checksum without its "_", and an unmatched group
// converts to an empty string, just as the parser leaves the checksum empty.
TEST(FirmwareNameTest, AgreesWithThePattern) {
  const std::regex pattern(R"(^(.+?)_v([\d\.]+)(_([a-f\d]{32}))?\.bin$)");
  const std::string sum = kSum;
  // Several names hold "_v" more than once to pin down the shortest series: "x_v1_v2.bin" must
  // give "x_v1" and "2". Others sit on an edge, such as "fw_v..bin", which is accepted with the
  // version ".", or "_v1.bin", refused for lack of a series.
  const std::vector<std::string> names = {
      "tagfw_v1.2.3_" + sum + ".bin",
      "tagfw_v1.2.3.bin",
      "tag_fw_v2_v1.0.bin",
      "a_v_v1.bin",
      "x_v1_v2.bin",
      "x_v1.2_" + sum + "_v3.bin",
      "tagfw_v1.2.3_0123456789ABCDEF0123456789abcdef.bin",
      "tagfw_v1.2.3_" + sum + ".BIN",
      "tagfw_v1.2.3_" + sum.substr(1) + ".bin",
      "tagfw_v1.2.3_" + sum + "0.bin",
      "_v1.bin",
      "tagfw_v.bin",
      "tagfw_1.2.bin",
      "tagfw_v1.2a.bin",
      "t\nfw_v1.bin",
      "t\rfw_v1.bin",
      "fw_v1..bin",
      "fw_v..bin",
      ".bin",
      "",
      "fw_v1.2.3_" + sum + "_" + sum + ".bin",
      "fw_v1.2.3__" + sum + ".bin",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::smatch m;
    std::optional<FirmwareName> got = ParseFirmwareName(name);
    ASSERT_EQ(got.has_value(), std::regex_match(name, m, pattern));
    if (got) {
      EXPECT_EQ(*got, (FirmwareName{m[1], m[2], m[4]}));
    }
  }
  // The suffix has 7 bytes, so these names are 259 and 255 bytes long, one above the limit and one
  // exactly on it. They stay out of the list because the pattern has no length limit.
  EXPECT_FALSE(ParseFirmwareName(std::string(252, 'a') + "_v1.bin"));
  EXPECT_TRUE(ParseFirmwareName(std::string(248, 'a') + "_v1.bin"));
}

class FileRoutesTest : public DeviceRoutesTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and remove_all clears
    // what an earlier run with the same id may have left.
    tmp_ = fs::temp_directory_path() /
           ("vek-files-test-" + std::to_string(getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "exports");
    old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // TempCsv finds its directory through this variable. Exports get a folder of their own, so the
    // uploads that Local() writes next to it don't disturb the emptiness check in TearDown.
    setenv("TMPDIR", (tmp_ / "exports").c_str(), 1);
    old_tz_ = getenv("TZ") ? getenv("TZ") : "";
    // In POSIX notation the sign is reversed: this zone is 8 hours ahead of UTC. A fixed zone
    // makes the expected local times the same on any machine.
    setenv("TZ", "CST-8", 1);
    // Needed after changing TZ, because localtime_r is not required to read the variable again by
    // itself.
    tzset();
    // Runs last, so that whatever the base fixture sets up already sees the directory and the zone
    // chosen above.
    DeviceRoutesTest::SetUp();
  }
  void TearDown() override {
    // The reverse of SetUp: the base fixture ends first, then the folder is checked and the
    // environment restored.
    DeviceRoutesTest::TearDown();
    EXPECT_TRUE(fs::is_empty(tmp_ / "exports")) << "a temporary file is left";
    fs::remove_all(tmp_);
    // An empty saved value means the variable was not set, or was empty, and it is unset again in
    // both cases.
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }

  // Writes `content` to a file of the test's own folder.
  std::string Local(const std::string& content) {
    // The counter gives each call a new path, so one test can upload several files.
    std::string path = (tmp_ / ("upload-" + std::to_string(n_++))).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ::vek::testing::CurlResult Upload(const std::string& method,
                                    const std::string& path,
                                    const std::string& form) {
    // `form` is inserted as it is, so it holds ready curl options and the caller does the quoting,
    // as in -F 'file=@...'.
    return Curl("-X " + method + " " + form + " '" + base_ + path + "'");
  }

  // The records of a served CSV file (the BOM checked and dropped).
  std::vector<utils::csv::Record> CsvOf(const ::vek::testing::CurlResult& r) {
    // EXPECT rather than ASSERT, since a fatal assertion can be used only in functions that return
    // void. After a parse failure the empty list makes the caller's row count fail.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(kBom)) << r.body;
    // Skips the 3 bytes of the byte order mark.
    auto records = utils::csv::ReadAll(std::string_view(r.body).substr(3));
    EXPECT_TRUE(records) << r.body;
    return records ? *records : std::vector<utils::csv::Record>{};
  }

  void SearchAnswers(std::vector<model::Device> devices) {
    // Answers any search with the same devices whatever the filters, so a test that cares about
    // the filters has to look at the recorded calls.
    device_->OnSearch([devices](const model::SearchDevicesInput&) {
      model::SearchDevicesOutput out;
      out.Records = devices;
      return Result<model::SearchDevicesOutput>(out);
    });
  }

  fs::path tmp_;
  std::string old_tmpdir_, old_tz_;
  int n_ = 0;
};

TEST_F(FileRoutesTest, FirmwareUploadTakesSeriesVersionAndChecksumFromName) {
  device_->OnAddFirmware([](const auto&) { return OkStatus(); });
  // The length is given because the image contains a zero byte, at which a plain C string would
  // end. The comparison further down then shows that binary data arrives whole.
  std::string image = Local(std::string("\x01\x02\x00\xFF", 4));
  const std::string sum = kSum;
  // Code 0 is success, 53 a file name of the wrong form and 54 a missing file or device type. The
  // refused cases leave the expected parts at their defaults, as these are not compared.
  const struct {
    std::string form;
    int code;
    const char* series = "";
    const char* version = "";
    std::string checksum = "";
  } cases[] = {
      {"-F deviceType=5 -F 'file=@" + image + ";filename=tagfw_v1.2.3_" + sum +
           ".bin'",
       0, "tagfw", "1.2.3", sum},
      {"-F deviceType=5 -F 'file=@" + image + ";filename=tagfw_v1.2.3.bin'", 0,
       "tagfw", "1.2.3", ""},
      {"-F deviceType=5 -F 'file=@" + image +
           ";filename=tagfw_v1.2.3_0123456789ABCDEF0123456789ABCDEF.bin'",
       53},
      {"-F deviceType=5 -F 'file=@" + image + ";filename=tagfw_v1.2.3_" + sum +
           ".BIN'",
       53},
      {"-F deviceType=0 -F 'file=@" + image + ";filename=tagfw_v1.2.3.bin'",
       54},
      {"-F 'file=@" + image + ";filename=tagfw_v1.2.3.bin'", 54},
      {"-F deviceType=5", 54},
  };
  // Counts the uploads accepted so far. A refused one must leave the number of service calls
  // unchanged, an accepted one must raise it by one.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = Upload("POST", "/firmwares", c.form);
    json env = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << r.body;
    EXPECT_EQ(env["code"], c.code);
    auto calls = device_->AddFirmwareCalls();
    if (c.code != 0) {
      EXPECT_EQ(calls.size(), stored);
      continue;
    }
    EXPECT_TRUE(env["data"].is_null());
    ASSERT_EQ(calls.size(), ++stored);
    EXPECT_EQ(calls.back().DeviceType, DeviceType::kTag);
    EXPECT_EQ(calls.back().Series, c.series);
    EXPECT_EQ(calls.back().Version, c.version);
    EXPECT_EQ(calls.back().CheckSum, c.checksum);
    EXPECT_EQ(calls.back().Data, std::string("\x01\x02\x00\xFF", 4));
  }
}

TEST_F(FileRoutesTest, DeviceListIsACsvWithLabelsUpperUidsAndLocalTimes) {
  // The first two devices cover opposite cases: known power against none, online against offline,
  // and a real time against 0, which in the test's zone reads 1970-01-01 08:00:00.
  model::Device a = MakeDevice("a1b2c3d4e5f6", "plain", DeviceType::kAnchor);
  a.Power = 87;
  a.Online = true;
  a.OnlineTime = 1741327509;  // 2025-03-07 06:05:09 UTC
  model::Device b = MakeDevice("0000000000ab", "x", DeviceType::kTag);
  b.OnlineTime = 0;
  std::vector<model::Device> devices = {a, b};
  // Names that need quoting survive the round trip; formula names are
  // defused (a leading "'"), a tab-led one included.
  for (const char* name :
       {"a,b", "say \"hi\"", "cr\rhere", "two\nlines", " lead", "\tlead",
        "=cmd|' /C calc'!A0", "+SUM(1)", "@HYPERLINK(\"x\")", "-2+3"}) {
    // Type 9 has no label of its own, so these rows also check the fallback text in the type
    // column.
    devices.push_back(MakeDevice("00000000000f", name, DeviceType(9)));
  }
  SearchAnswers(devices);
  auto r = Curl("'" + base_ + "/devices/export?deviceType=4&query=q&online=1'");
  EXPECT_TRUE(r.Header("content-disposition")
                  .starts_with("attachment;filename=devices-"))
      << r.headers;
  EXPECT_TRUE(r.Header("content-disposition").ends_with(".csv"));
  EXPECT_TRUE(r.Header("content-type").starts_with("text/csv")) << r.headers;
  auto rows = CsvOf(r);
  ASSERT_EQ(rows.size(), devices.size() + 1);
  EXPECT_EQ(rows[0],
            (utils::csv::Record{"uid", "设备名", "类型", "型号", "固件版本",
                                "电量", "状态", "状态时间"}));
  EXPECT_EQ(rows[1],
            (utils::csv::Record{"A1B2C3D4E5F6", "plain", "基站", "P1", "1.2",
                                "87", "在线", "2025-03-07 14:05:09"}));
  EXPECT_EQ(rows[2],
            (utils::csv::Record{"0000000000AB", "x", "标签", "P1", "1.2", "",
                                "离线", "1970-01-01 08:00:00"}));
  // The first two devices were compared in full above. The header shifts the rows by one, so
  // device i is found in row i + 1.
  for (size_t i = 2; i < devices.size(); ++i) {
    const std::string& name = devices[i].Name;
    // True when the first character is one of the five; the minus inside "a-b" would not count.
    // The name with a leading space is expected back unchanged.
    const bool formula = name.find_first_of("=+-@\t") == 0;
    EXPECT_EQ(rows[i + 1][1], formula ? "'" + name : name);
    EXPECT_EQ(rows[i + 1][2], "无效");
  }
  ASSERT_EQ(device_->SearchCalls().size(), 1u);
  const auto in = device_->SearchCalls()[0];
  // The query's filters must reach the search, and page_size 0 asks for every match, so an export
  // is not cut to one page.
  EXPECT_EQ(in.page_size, 0);
  EXPECT_EQ(in.Kind, DeviceType::kAnchor);
  EXPECT_EQ(in.Query, "q");
  EXPECT_EQ(in.Online, std::optional<bool>(true));
}

// An export without a match must look like an ordinary reply. The missing content-disposition
// header shows that no attachment was started.
TEST_F(FileRoutesTest, NoMatchingDeviceAnswersTheEnvelopeAndNoFile) {
  SearchAnswers({});
  auto r = Curl("-i '" + base_ + "/devices/export'");
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"code": 0, "message": "OK", "data": null})"));
  EXPECT_EQ(r.Header("content-disposition"), "");
}

TEST_F(FileRoutesTest, StatusExportHasOneColumnPerMemberOfTheFirstReport) {
  // Just one of the two uids reported below is known here, which makes the record of
  // "deleted00000" one the export has to drop.
  SearchAnswers({MakeDevice("a1b2c3d4e5f6", "n1", DeviceType::kAnchor)});
  device_->OnSearchSomeStatus([](const model::SearchSomeStatusInput&) {
    model::SearchSomeStatusOutput out;
    // The first report has the members n and o, and the third has just o, as a text. Together they
    // show that the first one fixes the columns and that a later gap is filled with an empty
    // field.
    out.Records = {
        {"a1b2c3d4e5f6", "Power", json::parse(R"({"n": 5, "o": {"k": [1]}})"),
         1741327509},
        {"deleted00000", "Power", json::parse(R"({"n": 1})"), 1},
        {"a1b2c3d4e5f6", "Power", json::parse(R"({"o": "text"})"), 0},
    };
    return Result<model::SearchSomeStatusOutput>(out);
  });
  auto rows =
      CsvOf(Curl("'" + base_ + "/export_device_status?type=0&source=Power'"));
  // The header and two rows: three records came in and the one of the unknown device is left out.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            (utils::csv::Record{"type", "uid", "name", "product", "series",
                                "version", "time", "n", "o"}));
  EXPECT_EQ(rows[1],
            (utils::csv::Record{"基站", "A1B2C3D4E5F6", "n1", "P1", "", "1.2",
                                "2025-03-07 14:05:09", "5", R"({"k":[1]})"}));
  EXPECT_EQ(rows[2],
            (utils::csv::Record{"基站", "A1B2C3D4E5F6", "n1", "P1", "", "1.2",
                                "1970-01-01 08:00:00", "", "text"}));
  // Kind 0: the status search covers every device, then one search by the
  // distinct uids.
  ASSERT_EQ(device_->SearchSomeStatusCalls().size(), 1u);
  EXPECT_TRUE(device_->SearchSomeStatusCalls()[0].Uids.empty());
  EXPECT_EQ(device_->SearchSomeStatusCalls()[0].Sources,
            std::vector<std::string>{"Power"});
  // The uid that reported twice is asked for once, and the unknown one is still part of the
  // search, since its absence shows only in the answer.
  ASSERT_EQ(device_->SearchCalls().size(), 1u);
  EXPECT_EQ(device_->SearchCalls()[0].Uids,
            (std::vector<std::string>{"a1b2c3d4e5f6", "deleted00000"}));
}

TEST_F(FileRoutesTest, NoTemporaryFileAnswersTheCodedErrorAndNoFile) {
  SearchAnswers({MakeDevice("a1b2c3d4e5f6", "n1", DeviceType::kAnchor)});
  device_->OnQuerySomeShadows([](const auto&) {
    model::QueryDeviceSomeShadowsOutput out;
    out.Records = {{"a1b2c3d4e5f6", "NetParam", nullptr, json::object(), 0}};
    return Result<model::QueryDeviceSomeShadowsOutput>(out);
  });
  // Requests run one at a time: the server reads the variable only while
  // it answers.
  setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  // The status route needs a source here, because an empty one is refused with another code before
  // the file is created.
  for (const char* path : {"/devices/export", "/export_device_status?source=P",
                           "/shadows/export_net_param"}) {
    SCOPED_TRACE(path);
    auto r = Curl("-i '" + base_ + path + "'");
    json env = json::parse(r.body, nullptr, false);
    EXPECT_EQ(env["code"], 50);
    EXPECT_EQ(env["message"],
              "rpc error: code = Internal desc = 创建临时文件失败");
    EXPECT_EQ(r.Header("content-disposition"), "");
  }
  setenv("TMPDIR", (tmp_ / "exports").c_str(), 1);
}

TEST_F(FileRoutesTest, StatusExportOfAnEmptyKindIsTheHeaderAlone) {
  SearchAnswers({});
  auto r = Curl("'" + base_ + "/export_device_status?type=4&source=Power'");
  EXPECT_EQ(r.body,
            std::string(kBom) + "type,uid,name,product,series,version,time\n");
  // The status search must not run at all: with no uids it would cover every device and fill the
  // file with other kinds.
  EXPECT_TRUE(device_->SearchSomeStatusCalls().empty());
}

TEST_F(FileRoutesTest, StatusExportFailuresAnswerTheErrorAndNoFile) {
  SearchAnswers({MakeDevice("a1b2c3d4e5f6", "n1", DeviceType::kAnchor)});
  device_->OnSearchSomeStatus([](const auto&) {
    return Result<model::SearchSomeStatusOutput>(
        Error(Code::kDbOperationError));
  });
  // The temporary file already exists when this search fails, so the check in TearDown also proves
  // that the error path removes it.
  auto r = Curl("-i '" + base_ + "/export_device_status?type=4&source=Power'");
  EXPECT_EQ(json::parse(r.body)["code"], 52);
  EXPECT_EQ(r.Header("content-disposition"), "");
  // Without a source the request is refused as an invalid parameter, code 53, before any service
  // call.
  EXPECT_EQ(
      json::parse(
          Curl("'" + base_ + "/export_device_status?type=4'").body)["code"],
      53);
}

class NetParamTest : public FileRoutesTest {
 protected:
  void SetUp() override {
    FileRoutesTest::SetUp();
    device_->OnQuerySomeShadows([](const model::QueryDeviceSomeShadowsInput&) {
      model::QueryDeviceSomeShadowsOutput out;
      out.Records = {
          {"a1b2c3d4e5f6", "NetParam", json::parse(R"({"ip": "10.0.0.9"})"),
           json::parse(R"({"enableStaticIp": true, "ip": "192.168.1.20",
               "subnetMask": "255.255.255.0", "gateway": "192.168.1.1",
               "dns": "8.8.8.8"})"),
           0},
          {"0000000000ab", "NetParam",
           json::parse(R"({"enableStaticIp": "off", "ip": "192.168.1.99",
               "subnetMask": "255.255.0.0", "gateway": "192.168.1.2",
               "dns": "1.1.1.1"})"),
           nullptr, 0},
      };
      return Result<model::QueryDeviceSomeShadowsOutput>(out);
    });
    device_->OnSearchSomeStatus([](const model::SearchSomeStatusInput&) {
      model::SearchSomeStatusOutput out;
      out.Records = {{"0000000000ab", "DeviceInfo",
                      json::parse(R"({"ip": "192.168.1.3", "mac": "m:1"})"),
                      5}};
      return Result<model::SearchSomeStatusOutput>(out);
    });
    device_->OnBatchUpdateDesiredFields([](const auto&) { return OkStatus(); });
  }

  json Import(const std::string& content) {
    auto r = Upload("PUT", "/shadows/import_net_param",
                    "-F 'file=@" + Local(content) + ";filename=n.csv'");
    // Parsing without exceptions turns a reply that is no JSON into a discarded value, so the test
    // reports a failed comparison instead of an exception.
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(NetParamTest, ExportSortsByAddressAndImportWritesTheSameValuesBack) {
  // The uid is sent in upper case; the recorded call checked below must hold it in lower case.
  auto r = Curl("'" + base_ + "/shadows/export_net_param?uids=A1B2C3D4E5F6'");
  EXPECT_TRUE(r.Header("content-disposition")
                  .starts_with("attachment;filename=device-net-"));
  auto rows = CsvOf(r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (utils::csv::Record{"uid", "useDHCP", "ip", "subnetMask",
                                         "gateway", "dns", "mac"}));
  EXPECT_EQ(rows[1], (utils::csv::Record{"0000000000AB", "true", "192.168.1.3",
                                         "255.255.0.0", "192.168.1.2",
                                         "1.1.1.1", "m:1"}));
  EXPECT_EQ(rows[2], (utils::csv::Record{"A1B2C3D4E5F6", "false",
                                         "192.168.1.20", "255.255.255.0",
                                         "192.168.1.1", "8.8.8.8", ""}));
  ASSERT_EQ(device_->QuerySomeShadowsCalls().size(), 1u);
  EXPECT_EQ(device_->QuerySomeShadowsCalls()[0].Uids,
            std::vector<std::string>{"a1b2c3d4e5f6"});
  EXPECT_EQ(device_->SearchSomeStatusCalls()[0].Sources,
            std::vector<std::string>{"DeviceInfo"});

  // Sends the served body back untouched, with its byte order mark and the mac column, so a change
  // to one handler that the other doesn't follow fails here.
  json env = Import(r.body);
  EXPECT_EQ(env["code"], 0) << env.dump();
  ASSERT_EQ(device_->BatchUpdateDesiredFieldsCalls().size(), 1u);
  const auto in = device_->BatchUpdateDesiredFieldsCalls()[0];
  EXPECT_EQ(in.Name, "NetParam");
  ASSERT_EQ(in.DeviceFields.size(), 2u);
  EXPECT_EQ(in.DeviceFields.at("a1b2c3d4e5f6"),
            json::parse(R"({"enableStaticIp": true, "ip": "192.168.1.20",
                "subnetMask": "255.255.255.0", "gateway": "192.168.1.1",
                "dns": "8.8.8.8"})"));
  EXPECT_EQ(in.DeviceFields.at("0000000000ab"),
            json::parse(R"({"enableStaticIp": false, "ip": "192.168.1.3",
                "subnetMask": "255.255.0.0", "gateway": "192.168.1.2",
                "dns": "1.1.1.1"})"));
}

TEST_F(NetParamTest, ImportRefusesTheWholeFileForOneBadRecord) {
  // Six columns, without mac: the smallest width that ImportNetParam accepts.
  const std::string header = "uid,useDHCP,ip,subnetMask,gateway,dns\n";
  const std::string good =
      "a1b2c3d4e5f6,true,10.0.0.2,255.0.0.0,10.0.0.1,10.0.0.1\n";
  // Each message marks the stage that refuses the file. A row with 5 fields under a header of 6,
  // or an open quote, fails in the CSV reader. Rows that are all 3 wide parse well and fail the
  // handler's own width check. Putting a good record first shows that it is not stored when a
  // later one is bad.
  const struct {
    std::string content;
    const char* message;
  } cases[] = {
      {header + "a1b2c3d4e5f6,true,1.2.3.4,255.0.0.0,1.1.1.1\n",
       "file read error"},
      {header + good + "\"a1b2c3d4e5f6,true,1,2,3,4\n", "file read error"},
      {header + good + "12345,true,1.2.3.4,255.0.0.0,1.1.1.1,1.1.1.1\n",
       "uid format error"},
      {header + good + ",true,1.2.3.4,255.0.0.0,1.1.1.1,1.1.1.1\n",
       "file content format error"},
      {"a,b,c\n" + std::string("a1b2c3d4e5f6,x,y\n"),
       "file content format error"},
      {header, "file content not empty"},
      {"", "file content not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    json env = Import(c.content);
    EXPECT_EQ(env["code"], 53);
    EXPECT_EQ(env["message"], c.message);
  }
  // A value the validator refuses (its own error), and no file at all.
  json refused =
      Import(header + good +
             "a1b2c3d4e5f7,false,not-an-ip,255.0.0.0,1.1.1.1,1.1.1.1\n");
  EXPECT_EQ(refused["code"], 50);
  EXPECT_EQ(refused["message"], "ip format invalid");
  // Posts a form without a "file" field, so FindFile returns null and the handler stops before
  // parsing.
  EXPECT_EQ(
      json::parse(
          Upload("PUT", "/shadows/import_net_param", "-F x=1").body)["code"],
      53);
  // Checked once at the end, so it covers the whole run: none of the refused imports above reached
  // the service.
  EXPECT_TRUE(device_->BatchUpdateDesiredFieldsCalls().empty());
}

TEST_F(NetParamTest, FailedStatusSearchSendsNoFileAndNoShadowTheEnvelope) {
  // This search comes after the file and its header were written, so the test covers a failure in
  // the middle of an export. The service's own code, 65, must reach the client.
  device_->OnSearchSomeStatus([](const auto&) {
    return Result<model::SearchSomeStatusOutput>(Error(Code::kNotFound));
  });
  auto r = Curl("-i '" + base_ + "/shadows/export_net_param'");
  EXPECT_EQ(json::parse(r.body)["code"], 65);
  EXPECT_EQ(r.Header("content-disposition"), "");
  // No shadows at all is a success without a file, as in the device export. The failing status
  // search is still installed, so code 0 also shows that the handler returned before calling it.
  device_->OnQuerySomeShadows([](const auto&) {
    return Result<model::QueryDeviceSomeShadowsOutput>(
        model::QueryDeviceSomeShadowsOutput{});
  });
  EXPECT_EQ(json::parse(Curl("'" + base_ + "/shadows/export_net_param'").body),
            json::parse(R"({"code": 0, "message": "OK", "data": null})"));
}

}  // namespace
}  // namespace vek::iot::controller
