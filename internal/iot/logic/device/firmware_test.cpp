/*
 * Checks which firmware versions and images FirmwareStore hands out, and how it records uploads,
 * reported versions and expected versions. The first fixture pairs the store with a fake client, a
 * fake settings source and a movable clock, while the second sends the same store through the real
 * HTTPS client to a loopback service. Calls run from the store to the settings, then to either the
 * upload table or the client, so many tests count client calls to prove where a call stopped. Row
 * updates for reported versions are queued in tasks_ and reach the database only when a test calls
 * RunTasks.
 */
#include "internal/iot/logic/device/firmware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/testing/http_peer.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tls_material.h"
#include "internal/iot/logic/rdbms/testing_env.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"

namespace vek::iot::device {
namespace {

using namespace std::chrono_literals;

// Answers what the test put in and records every call.
class FakeClient final : public FirmwareClient {
 public:
  // Both answers start as successes with empty content. Assign an Error to make later calls fail;
  // the call is recorded either way, so the counts below include failed calls.
  Result<FirmwareListAnswer> list = FirmwareListAnswer{};
  Result<FirmwareImage> image = FirmwareImage{};
  std::vector<std::vector<std::string>> list_calls;
  std::vector<DeviceType> list_kinds;
  std::vector<std::string> image_calls;

  Result<FirmwareListAnswer> List(
      const Context&, DeviceType kind,
      const std::vector<std::string>& series) override {
    list_calls.push_back(series);
    list_kinds.push_back(kind);
    return list;
  }
  Result<FirmwareImage> Image(const Context&, DeviceType kind,
                              const std::string& series,
                              const std::string& version) override {
    image_calls.push_back(std::to_string(static_cast<int>(kind)) + "/" +
                          series + "/" + version);
    return image;
  }
};

// Runs the store on the base fixture's database and clock. Tests steer it through the helpers
// below rather than by building a new store.
class FirmwareStoreTest : public rdbms::testing::RdbmsTest {
 protected:
  void SetDebug(bool on) { debug_ = on; }
  void SetUp() override {
    RdbmsTest::SetUp();
    SetDebug(false);
    // The empty deleter lets the store take a shared_ptr while the base fixture keeps ownership of
    // the database; a normal deleter would free it twice. The lambda for debug mode reads debug_
    // on each call, so SetDebug works after the store is built, and tasks are collected instead of
    // run.
    store_ = std::make_unique<FirmwareStore>(
        std::shared_ptr<rdbms::Rdbms>(rdbms_.get(), [](rdbms::Rdbms*) {}),
        cache_, client_, [this] { return debug_; },
        [this](std::function<void()> task) { tasks_.push_back(task); });
  }
  void TearDown() override {
    SetDebug(false);
    RdbmsTest::TearDown();
  }
  // Registration takes no series, so it is set by a second update. An ASSERT that fails in here
  // leaves only this helper, and the calling test goes on.
  void AddDevice(DeviceType kind, const std::string& uid,
                 const std::string& series) {
    ASSERT_TRUE(rdbms_->RegisterDevice(ctx_, kind, "", uid));
    rdbms::DeviceUpdate u;
    u.Series = series;
    ASSERT_TRUE(rdbms_->UpdateDevice(ctx_, uid, u));
  }
  // Replaces the whole settings value for the firmware source. Tests that never call this get
  // their lists and images from the client.
  void UseLocal(bool on) {
    config_->values[kFirmwareSourceKey] = {{"useLocal", on}};
  }
  // The queue is emptied before the first task runs, so a task queued by a running one waits for
  // the next call. The clear() is needed because a moved-from vector has no guaranteed content.
  void RunTasks() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& t : tasks) t();
  }
  int64_t Writes(const std::string& uid) {
    return Scalar(
        "SELECT count(*) FROM iot_device WHERE uid = ? AND version "
        "<> ''",
        {uid});
  }

  std::shared_ptr<vek::testing::FakeConfig> config_ =
      std::make_shared<vek::testing::FakeConfig>();
  // Must come after config_, which it is built from. Members are destroyed in reverse order, so
  // store_ goes before the tasks, cache, client and settings it was given.
  service::ScopedOverride<IConfig> config_slot_{config_};
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  cache::Cache cache_ = cache::New(clock_);
  std::vector<std::function<void()>> tasks_;
  std::unique_ptr<FirmwareStore> store_;
  bool debug_ = false;
};

TEST_F(FirmwareStoreTest, ServiceVersionsAreFilteredByKindAndDebugMode) {
  AddDevice(DeviceType::kAnchor, "A1", "TDOA");
  AddDevice(DeviceType::kGateway, "G1", "TDOA");
  AddDevice(DeviceType::kTag, "T1", "TDOA");
  // Server order kept; the server's "auto" is ignored; one notice missing.
  client_->list = FirmwareListAnswer{{
      {"TDOA",
       {"1.3.5.1", "1.3.5.2", "1.4.0.3", "1.4.0.0"},
       {"n1", "n2", "n3"},
       false},
      {"OLD", {"1.3.5.1"}, {"old"}, true},
  }};
  using V = std::vector<std::string>;
  struct Case {
    DeviceType kind;
    bool debug;
    V versions;
    V notices;
    bool old_series;  // "OLD" listed
  };
  const Case cases[] = {
      {DeviceType::kAnchor, false, {"1.4.0.0"}, {""}, false},
      {DeviceType::kAnchor,
       true,
       {"1.3.5.2", "1.4.0.3", "1.4.0.0"},
       {"n2", "n3", ""},
       false},
      {DeviceType::kGateway, false, {"1.4.0.0"}, {""}, false},
      {DeviceType::kTag,
       false,
       {"1.3.5.1", "1.3.5.2", "1.4.0.3", "1.4.0.0"},
       {"n1", "n2", "n3", ""},
       true},
  };
  for (const auto& c : cases) {
    // Kind and mode are packed into one number for the failure message: an anchor (4) in debug
    // mode shows as 41.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.debug);
    SetDebug(c.debug);
    auto r = store_->QueryFirmware(ctx_, {c.kind});
    ASSERT_TRUE(r) << r.error().ToString();
    // An ASSERT, because the lines below index into the records and would read past the end if one
    // were absent.
    ASSERT_EQ(r->Records.size(), c.old_series ? 2u : 1u);
    EXPECT_EQ(r->Records[0].Series, "TDOA");
    // The service sent false for TDOA and true for OLD; the store reports the opposite for both,
    // so the flag does not come from the answer.
    EXPECT_TRUE(r->Records[0].Auto);
    EXPECT_EQ(r->Records[0].Versions, c.versions);
    EXPECT_EQ(r->Records[0].Notices, c.notices);
    if (c.old_series) {
      EXPECT_FALSE(r->Records[1].Auto);
      EXPECT_EQ(r->Records[1].Notices, V{"old"});
    }
    EXPECT_EQ(client_->list_kinds.back(), c.kind);
  }
}

// A1 and A3 share TDOA, A4 adds nothing and T1 is of another kind, so four anchors lead to a
// request for two series.
TEST_F(FirmwareStoreTest, ServiceIsAskedForTheDistinctSeriesOfTheKind) {
  AddDevice(DeviceType::kAnchor, "A1", "TDOA");
  AddDevice(DeviceType::kAnchor, "A2", "X");
  AddDevice(DeviceType::kAnchor, "A3", "TDOA");
  AddDevice(DeviceType::kAnchor, "A4", "");
  AddDevice(DeviceType::kTag, "T1", "TAGS");
  ASSERT_TRUE(store_->QueryFirmware(ctx_, {DeviceType::kAnchor}));
  ASSERT_EQ(client_->list_calls.size(), 1u);
  auto series = client_->list_calls[0];
  // Sorted first because the test does not fix the order in which the series are sent.
  std::sort(series.begin(), series.end());
  EXPECT_EQ(series, (std::vector<std::string>{"TDOA", "X"}));

  // No device with a series: no request, no error.
  auto none = store_->QueryFirmware(ctx_, {DeviceType::kGateway});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Records.empty());
  EXPECT_EQ(client_->list_calls.size(), 1u);

  // The client's and the settings' errors reach the caller unchanged.
  client_->list = Error(Code::kUnknown, "down");
  EXPECT_EQ(store_->QueryFirmware(ctx_, {DeviceType::kAnchor}).error(),
            Error(Code::kUnknown, "down"));
  config_->fail_reads = true;
  EXPECT_EQ(store_->QueryFirmware(ctx_, {DeviceType::kAnchor}).error().code,
            Code::kInternalError);
  // The two calls are the first success and the "down" failure. The failed settings read ended the
  // query before the client was reached.
  EXPECT_EQ(client_->list_calls.size(), 2u);
}

// With the local source on, lists and images come from the uploaded rows and the client is never
// called. A version is listed only if its kind matches and some device of that kind has its
// series.
TEST_F(FirmwareStoreTest, LocalTableListsUploadsAndServesImages) {
  AddDevice(DeviceType::kAnchor, "A1", "A");
  AddDevice(DeviceType::kAnchor, "A2", "B");
  AddDevice(DeviceType::kAnchor, "A3", "TDOA");
  UseLocal(true);
  SetDebug(false);
  // Neither the minimum nor the release rule applies to uploads.
  for (auto [kind, series, version] :
       std::vector<std::tuple<DeviceType, std::string, std::string>>{
           {DeviceType::kAnchor, "B", "0.0.0.1"},
           {DeviceType::kAnchor, "A", "1.1.0.0"},
           {DeviceType::kAnchor, "A", "1.0.0.0"},
           {DeviceType::kTag, "A", "9.0.0.0"},  // another kind
           {DeviceType::kAnchor, "TDOA", "1.4.0.3"},
           {DeviceType::kAnchor, "Z", "1.0.0.0"}}) {  // no device uses it
    ASSERT_TRUE(store_->AddFirmware(
        ctx_, {kind, series, version, "sum-" + version, "img-" + version}));
  }
  auto r = store_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_TRUE(r) << r.error().ToString();
  ASSERT_EQ(r->Records.size(), 3u);
  // B was uploaded first but A leads, so records do not follow upload order.
  EXPECT_EQ(r->Records[0].Series, "A");
  EXPECT_EQ(r->Records[0].Versions,
            (std::vector<std::string>{"1.1.0.0", "1.0.0.0"}));
  // Uploads carry no notices, so this list is empty rather than as long as Versions, unlike in a
  // service list.
  EXPECT_TRUE(r->Records[0].Notices.empty());
  EXPECT_FALSE(r->Records[0].Auto);
  EXPECT_EQ(r->Records[1].Versions, std::vector<std::string>{"0.0.0.1"});
  EXPECT_EQ(r->Records[2].Series, "TDOA");
  EXPECT_TRUE(r->Records[2].Auto);
  EXPECT_TRUE(client_->list_calls.empty());

  auto img = store_->GetFirmware(ctx_, DeviceType::kAnchor, "A", "1.0.0.0");
  ASSERT_TRUE(img) << img.error().ToString();
  EXPECT_EQ(img->Data, "img-1.0.0.0");
  EXPECT_EQ(img->CheckSum, "sum-1.0.0.0");
  // The kind is part of the lookup.
  auto other = store_->GetFirmware(ctx_, DeviceType::kGateway, "A", "1.0.0.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error(Code::kInvalidParameter, "固件不存在"));
  EXPECT_TRUE(client_->image_calls.empty());

  // The fault is armed again before each call. Both reads turn it into kInternalError, while a
  // failed upload is expected to give kDbOperationError.
  conn_->InjectFault({1, "iot_device_firmware"});
  EXPECT_EQ(store_->QueryFirmware(ctx_, {DeviceType::kAnchor}).error().code,
            Code::kInternalError);
  conn_->InjectFault({1, "iot_device_firmware"});
  EXPECT_EQ(store_->GetFirmware(ctx_, DeviceType::kAnchor, "A", "1.0.0.0")
                .error()
                .code,
            Code::kInternalError);
}

TEST_F(FirmwareStoreTest, ImagesComeFromTheServiceUnlessLocal) {
  // The explicit length keeps the bytes after the leading NUL; built from the bare literal, the
  // string would end before its first byte and the test would prove nothing about binary data.
  client_->image = FirmwareImage{std::string("\0\x01\xff", 3), "abc"};
  auto img = store_->GetFirmware(ctx_, DeviceType::kTag, "S", "1.0.0.0");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Data, std::string("\0\x01\xff", 3));
  EXPECT_EQ(img->CheckSum, "abc");
  EXPECT_EQ(client_->image_calls, std::vector<std::string>{"5/S/1.0.0.0"});

  // A client error must come back with its code and text intact, as for lists.
  client_->image = Error(Code::kInvalidParameter, "获取固件失败");
  EXPECT_EQ(store_->GetFirmware(ctx_, DeviceType::kTag, "S", "1").error(),
            Error(Code::kInvalidParameter, "获取固件失败"));

  config_->fail_reads = true;
  EXPECT_EQ(store_->GetFirmware(ctx_, DeviceType::kTag, "S", "1").error().code,
            Code::kInternalError);
  // Only the success and the refused image reached the client. The source setting is read first,
  // so a failed read means no request.
  EXPECT_EQ(client_->image_calls.size(), 2u);
}

// Series and version alone identify an upload; the kind does not. The tag upload therefore takes
// over the anchor's row, leaving one row with type 5 and the second checksum and data.
TEST_F(FirmwareStoreTest, UploadOfTheSameSeriesAndVersionReplacesTheRow) {
  ASSERT_TRUE(store_->AddFirmware(
      ctx_, {DeviceType::kAnchor, "TDOA", "1.4.0.0", "one", "first"}));
  ASSERT_TRUE(store_->AddFirmware(ctx_, {DeviceType::kTag, "TDOA", "1.4.0.0",
                                         "two", std::string("s\0x", 3)}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM iot_device_firmware"), 1);
  EXPECT_EQ(Scalar("SELECT device_type FROM iot_device_firmware"), 5);
  EXPECT_EQ(Text("SELECT checksum FROM iot_device_firmware"), "two");
  // The data is 's', NUL, 'x'. A length of 3 shows that nothing was cut off at the NUL on the way
  // into the table.
  EXPECT_EQ(Scalar("SELECT length(data) FROM iot_device_firmware"), 3);
  UseLocal(true);
  auto img = store_->GetFirmware(ctx_, DeviceType::kTag, "TDOA", "1.4.0.0");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Data, std::string("s\0x", 3));

  conn_->InjectFault({1, "iot_device_firmware"});
  EXPECT_EQ(store_->AddFirmware(ctx_, {DeviceType::kTag, "S", "1", "", "x"})
                .error()
                .code,
            Code::kDbOperationError);
}

// A report queues a database write unless the cache already holds the same version for that
// device. The fixture's clock drives the key's expiry, so the steps below depend on the time built
// up by earlier ones.
TEST_F(FirmwareStoreTest, ReportedVersionIsWrittenOncePerMinute) {
  AddDevice(DeviceType::kAnchor, "A1", "OLD");
  // The series is reported as TDOA although the device was registered with OLD, so the first write
  // has to change both columns.
  auto report = [&](const std::string& version) {
    return store_->UpdateFirmware(ctx_,
                                  {DeviceType::kAnchor, "A1", "TDOA", version});
  };
  ASSERT_TRUE(report("1.4.0.0"));
  // The call itself only queues the write; the row changes when the task runs.
  ASSERT_EQ(tasks_.size(), 1u);
  RunTasks();
  EXPECT_EQ(Text("SELECT series || '/' || version FROM iot_device"),
            "TDOA/1.4.0.0");

  // The same report within 60 s starts no write.
  clock_.Advance(59s);
  ASSERT_TRUE(report("1.4.0.0"));
  EXPECT_TRUE(tasks_.empty());
  // A different version writes at once.
  ASSERT_TRUE(report("1.4.1.0"));
  ASSERT_EQ(tasks_.size(), 1u);
  RunTasks();
  EXPECT_EQ(Text("SELECT version FROM iot_device"), "1.4.1.0");
  // After the key expired the same report writes again.
  clock_.Advance(61s);
  // The second write happened at 59 s, so its key is the one that matters: the clock now stands at
  // 120 s, 61 s after it.
  ASSERT_TRUE(report("1.4.1.0"));
  EXPECT_EQ(tasks_.size(), 1u);
  tasks_.clear();

  // A failed write leaves the key unset: the next report retries.
  ASSERT_TRUE(report("1.5.0.0"));
  conn_->InjectFault({1, "UPDATE"});
  RunTasks();
  EXPECT_EQ(Text("SELECT version FROM iot_device"), "1.4.1.0");
  auto key = cache_->Get(ctx_, "iot_firmware_version_A1");
  // Two levels are checked: the cache read succeeded, and it found no value.
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  ASSERT_TRUE(report("1.5.0.0"));
  ASSERT_EQ(tasks_.size(), 1u);
  RunTasks();
  EXPECT_EQ(Text("SELECT version FROM iot_device"), "1.5.0.0");
}

// Each expected version is one settings entry keyed by kind number and series, for example
// "iot.device.expect.firmware.4.TDOA" for anchors. The value repeats kind and series beside the
// version.
TEST_F(FirmwareStoreTest, ExpectedFirmwareSettings) {
  ASSERT_TRUE(store_->UpdateExpectFirmware(
      ctx_, {DeviceType::kAnchor, "TDOA", "1.4.0.0"}));
  ASSERT_TRUE(store_->UpdateExpectFirmware(
      ctx_, {DeviceType::kTag, "ZX_SERIES", "2.0.0.0"}));
  config_->values["iot.device.expect.firmware.4.EMPTY"] = "";
  ASSERT_EQ(config_->values.count("iot.device.expect.firmware.4.TDOA"), 1u);
  EXPECT_EQ(
      config_->values.at("iot.device.expect.firmware.4.TDOA"),
      (Json{{"version", "1.4.0.0"}, {"series", "TDOA"}, {"deviceType", 4}}));

  auto all = store_->QueryExpectFirmware(ctx_, {DeviceType::kNone});
  ASSERT_TRUE(all);
  // kNone asks for all kinds. Three entries share the key prefix, but the EMPTY one is left out
  // here and in the anchor query below.
  ASSERT_EQ(all->Versions.size(), 2u);
  EXPECT_EQ(all->Versions[1].DeviceType, DeviceType::kTag);
  EXPECT_EQ(all->Versions[1].Series, "ZX_SERIES");
  EXPECT_EQ(all->Versions[1].Version, "2.0.0.0");
  auto anchors = store_->QueryExpectFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_TRUE(anchors);
  ASSERT_EQ(anchors->Versions.size(), 1u);
  EXPECT_EQ(anchors->Versions[0].Version, "1.4.0.0");

  auto v = store_->LoadExpectFirmware(ctx_, {DeviceType::kAnchor, "TDOA"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, "1.4.0.0");
  auto absent = store_->LoadExpectFirmware(ctx_, {DeviceType::kGateway, "X"});
  // A series without an expected version is a success with a blank version, not an error, so
  // callers have to look at the value.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Version, "");

  // The same switch gives kDbOperationError here but kInternalError from QueryFirmware and
  // GetFirmware; the two groups map a failed settings read differently.
  config_->fail_reads = true;
  EXPECT_EQ(store_->LoadExpectFirmware(ctx_, {DeviceType::kAnchor, "TDOA"})
                .error()
                .code,
            Code::kDbOperationError);
  EXPECT_EQ(store_->QueryExpectFirmware(ctx_, {DeviceType::kNone}).error().code,
            Code::kDbOperationError);
}

// The store through the HTTPS client against a mutual-TLS service on
// loopback that trusts only the test's CA: what the REST routes and the
// upgrade runs get from a real service.
class FirmwareStoreHttpsTest : public FirmwareStoreTest {
 protected:
  // The key and certificate files are made once and shared by all tests of the suite, so a test
  // must not change them. The client key is left readable by its owner only.
  static void SetUpTestSuite() {
    dir_ = new ::vek::testing::TempDir("vek_fw_store_tls_");
    tls_ = ::vek::testing::MakeTestTls(dir_->str());
    std::filesystem::permissions(tls_.client_key,
                                 std::filesystem::perms::owner_read);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    // Has to run first: the database and cache used by the second store come from the base
    // fixtures.
    FirmwareStoreTest::SetUp();
    service_ = std::make_unique<::vek::testing::HttpPeer>(
        [](const ::vek::testing::HttpSeen& r) { return Answer(r); },
        tls_.server_cert, tls_.server_key, tls_.ca_cert);
    // Filled in after the service exists because its URL is part of the settings. The client gets
    // a lambda that returns this member, so a test can change it later without building a new
    // store.
    config_source_ = {service_->url(), service_->url(), tls_.ca_cert,
                      tls_.client_cert, tls_.client_key};
    // Short limits bound how long a test can hang if the service does not answer.
    FirmwareClientLimits limits;
    limits.connect_timeout = 2s;
    limits.list_timeout = limits.image_timeout = 2s;
    limits.stall_timeout = 1s;
    https_ = std::make_unique<FirmwareStore>(
        std::shared_ptr<rdbms::Rdbms>(rdbms_.get(), [](rdbms::Rdbms*) {}),
        cache_,
        NewHttpsFirmwareClient(
            [this](const Context&) { return config_source_; }, limits),
        [this] { return debug_; },
        [this](std::function<void()> task) { tasks_.push_back(task); });
  }

  // The version lists and images of the test service.
  static ::vek::testing::HttpReply Answer(const ::vek::testing::HttpSeen& r) {
    ::vek::testing::HttpReply reply;
    // Only list requests have a query after "/firmwares"; image requests go on with a slash. The
    // list is the same whatever series were asked for.
    if (r.target.find("/firmwares?") != std::string::npos) {
      reply.body = R"({"code":0,"message":"","data":{"records":[
          {"series":"TDOA","versions":["1.3.5.1","1.3.5.2","1.4.0.3","1.4.0.0"],
           "notices":["n1","n2","n3"],"auto":false},
          {"series":"A B,C","versions":["1.4.0.1"],"notices":["x"],
           "auto":true}]}})";
      return reply;
    }
    reply.content_type = "application/octet-stream";
    // Five bytes with a NUL in second place, so the length must be given here as well.
    reply.body = std::string("\x7f\0ELF", 5);
    reply.headers = {{"Checksum", "5eed"}};
    // A refusal is JSON with a non-zero code in place of the image. The client has to notice it,
    // or the JSON text would be passed on as firmware.
    if (r.target.ends_with("/refused")) {
      reply.content_type = "application/json";
      reply.body = R"({"code":3,"message":"no such image"})";
    }
    if (r.target.ends_with("/empty")) reply.body.clear();
    return reply;
  }

  // Static because the suite-level setup runs without a fixture object. The files named in tls_
  // lie in this directory, so it has to last until the final test.
  static ::vek::testing::TempDir* dir_;
  static ::vek::testing::TlsFiles tls_;
  std::unique_ptr<::vek::testing::HttpPeer> service_;
  FirmwareServiceConfig config_source_;
  std::unique_ptr<FirmwareStore> https_;
};

::vek::testing::TempDir* FirmwareStoreHttpsTest::dir_ = nullptr;
::vek::testing::TlsFiles FirmwareStoreHttpsTest::tls_;

// The series name with a space and a comma checks the encoding: a raw comma separates series in
// the query, so the one inside the name must be sent as %2C to keep "A B,C" in one piece.
TEST_F(FirmwareStoreHttpsTest, VersionListOfTheRegistrysSeries) {
  AddDevice(DeviceType::kAnchor, "A1", "TDOA");
  AddDevice(DeviceType::kAnchor, "A2", "A B,C");
  AddDevice(DeviceType::kAnchor, "A3", "TDOA");
  AddDevice(DeviceType::kTag, "T1", "TAGS");

  auto r = https_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_TRUE(r) << r.error().ToString();
  // "A B,C" offers only a version outside the release rule: absent.
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(r->Records[0].Series, "TDOA");
  EXPECT_EQ(r->Records[0].Versions, std::vector<std::string>{"1.4.0.0"});
  EXPECT_EQ(r->Records[0].Notices, std::vector<std::string>{""});
  EXPECT_TRUE(r->Records[0].Auto);
  // In debug mode it is listed, and the service's "auto" is ignored.
  SetDebug(true);
  r = https_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_TRUE(r) << r.error().ToString();
  ASSERT_EQ(r->Records.size(), 2u);
  EXPECT_EQ(r->Records[0].Versions,
            (std::vector<std::string>{"1.3.5.2", "1.4.0.3", "1.4.0.0"}));
  EXPECT_EQ(r->Records[1].Series, "A B,C");
  EXPECT_FALSE(r->Records[1].Auto);

  // One request each, for the anchors' distinct series, percent-encoded.
  auto seen = service_->Seen();
  // The same query made twice gives two requests, so the list is not kept between calls.
  ASSERT_EQ(seen.size(), 2u);
  const std::string base = "/api/v1/extern/devices/4/firmwares?series=";
  // Both orders are accepted since the order of the series is not fixed.
  EXPECT_TRUE(seen[0].target == base + "TDOA,A%20B%2CC" ||
              seen[0].target == base + "A%20B%2CC,TDOA")
      << seen[0].target;

  // Uploaded images only: the service is not contacted.
  UseLocal(true);
  ASSERT_TRUE(https_->AddFirmware(
      ctx_, {DeviceType::kAnchor, "TDOA", "1.0.0.1", "s", "img"}));
  r = https_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_TRUE(r) << r.error().ToString();
  // The series "A B,C" still has a device but no upload, so only TDOA is listed.
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(r->Records[0].Versions, std::vector<std::string>{"1.0.0.1"});
  ASSERT_TRUE(
      https_->GetFirmware(ctx_, DeviceType::kAnchor, "TDOA", "1.0.0.1"));
  // Still the two connections of the service queries; the local list and image added none.
  EXPECT_EQ(service_->Accepted(), 2u);
}

// The version in the path selects the reply, so each row drives one outcome. A refusal gives the
// client's own error text, not the service's message, and an empty body counts as a firmware that
// does not exist.
TEST_F(FirmwareStoreHttpsTest, ImagesAndTheirFailures) {
  const struct {
    std::string version;
    Result<FirmwareImage> want;
  } cases[] = {
      {"1.4.0.0", FirmwareImage{std::string("\x7f\0ELF", 5), "5eed"}},
      {"refused", Error(Code::kInvalidParameter, "获取固件失败")},
      {"empty", Error(Code::kInvalidParameter, "固件不存在")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto got =
        https_->GetFirmware(ctx_, DeviceType::kAnchor, "TDOA", c.version);
    // An ASSERT, since the branch below reads the value or the error of both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Data, c.want->Data);
      EXPECT_EQ(got->CheckSum, c.want->CheckSum);
    } else {
      EXPECT_EQ(got.error().code, c.want.error().code);
      EXPECT_EQ(got.error().message, c.want.error().message);
    }
  }
  EXPECT_EQ(service_->Seen().back().target,
            "/api/v1/extern/devices/4/firmwares/TDOA/empty");

  // Without its TLS files the console asks nothing and says which is missing.
  config_source_.key_file.clear();
  auto unset = https_->GetFirmware(ctx_, DeviceType::kAnchor, "TDOA", "1");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, Code::kMissingConfiguration);
  EXPECT_EQ(unset.error().message, "firmware.tls.key is not set");
  auto list = https_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  // The series are looked up before the client is called, so the missing key goes unnoticed here.
  // Once A1 has a series, the same query fails.
  EXPECT_TRUE(list) << "no anchor has a series: no request at all";
  AddDevice(DeviceType::kAnchor, "A1", "TDOA");
  list = https_->QueryFirmware(ctx_, {DeviceType::kAnchor});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, Code::kMissingConfiguration);
  // One connection for each image case above; the calls without a key file opened none.
  EXPECT_EQ(service_->Accepted(), 3u);

  // A stopped service is a transport failure.
  config_source_.key_file = tls_.client_key;
  // The key path is restored first, so the failure comes from the connection and not from the
  // settings check. The URL in config_source_ now points to a stopped service.
  service_.reset();
  auto stopped = https_->GetFirmware(ctx_, DeviceType::kAnchor, "TDOA", "1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, Code::kUnknown);
}

}  // namespace
}  // namespace vek::iot::device
