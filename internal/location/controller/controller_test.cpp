// The location routes through the real web server, with curl as the client
// and a recording location service.
#include "internal/location/controller/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/testing/local_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_support.h"
#include "common/web/envelope.h"
#include "common/web/server.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_location.h"
#include "internal/service/testing/fake_space_map.h"
#include "utility/device/uid.h"
#include "utility/options/options.h"

namespace vek::location {
namespace {

using ::vek::testing::Curl;
using ::vek::testing::CurlResult;

// Records the operations the routes call, in order, with the inputs the
// tests look at; answers `fail` (when set) from Valid and the stored
// coordinates from QueryCoordinate.
class RouteLocation final : public testing::FakeLocation {
 public:
  // Tests set these three fields without the lock, so they may change only between requests. Curl
  // returns after the answer has arrived, which keeps the two apart.
  std::optional<Error> fail_valid;
  SearchMapDeviceOutput search;
  std::map<std::string, DeviceCoordinate> coordinates;

  // Like the other accessors, returns a copy taken under the lock, so a test can examine it while
  // server threads are free to append.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<RemoveMapDeviceInput> removes() const {
    std::lock_guard lock(mu_);
    return removes_;
  }
  std::vector<BackupInput> backups() const {
    std::lock_guard lock(mu_);
    return backups_;
  }
  std::vector<UpdateMapDeviceCoordinateInput> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::string loaded_id() const {
    std::lock_guard lock(mu_);
    return loaded_id_;
  }
  std::vector<SearchMapDeviceInput> searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }

  Result<RemoveMapDeviceOutput> Remove(
      const Context&, const RemoveMapDeviceInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Remove");
    removes_.push_back(in);
    return RemoveMapDeviceOutput{};
  }
  Result<ValidParamOutput> Valid(const Context&,
                                 const ValidParamInput&) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is answered, so a refused Valid still shows up in calls().
    calls_.push_back("Valid");
    if (fail_valid) return *fail_valid;
    return ValidParamOutput{};
  }
  Result<BackupOutput> Backup(const Context&, const BackupInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Backup");
    backups_.push_back(in);
    return BackupOutput{};
  }
  Result<LoadMapFeatureOutput> LoadFeature(
      const Context&, const LoadMapFeatureInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("LoadFeature");
    loaded_id_ = in.Id;
    // The same record for any id; the id asked for is kept in loaded_id_ for the test to check.
    return LoadMapFeatureOutput{MapFeatureParam{"area", Json{{"a", 1}}}};
  }
  Result<SearchMapDeviceOutput> Search(
      const Context&, const SearchMapDeviceInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Search");
    searches_.push_back(in);
    // Answers the prepared records whatever the filters and paging say. Tests check what was asked
    // through searches(), not through the result.
    return search;
  }
  Result<QueryMapDeviceCoordinateOutput> QueryCoordinate(
      const Context&, const QueryMapDeviceCoordinateInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("QueryCoordinate");
    QueryMapDeviceCoordinateOutput out;
    // A uid without a stored coordinate is left out of the result instead of getting zeros, which
    // is how the export test obtains a device without a position.
    for (const auto& uid : in.DevicesUids) {
      if (auto it = coordinates.find(uid); it != coordinates.end()) {
        out.Records[uid] = it->second;
      }
    }
    return out;
  }
  Result<UpdateMapDeviceCoordinateOutput> UpdateCoordinate(
      const Context&, const UpdateMapDeviceCoordinateInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("UpdateCoordinate");
    updates_.push_back(in);
    return UpdateMapDeviceCoordinateOutput{};
  }
  Result<ImportMapDeviceParamOutput> ImportParam(
      const Context&, const ImportMapDeviceParamInput& in) override {
    std::lock_guard lock(mu_);
    calls_.push_back("ImportParam");
    imports_.push_back(in);
    return ImportMapDeviceParamOutput{};
  }
  std::vector<ImportMapDeviceParamInput> imports() const {
    std::lock_guard lock(mu_);
    return imports_;
  }
  // The newest recording as the service names it.
  void SetRecordFile(DownloadDeviceRecordOutput out) {
    std::lock_guard lock(mu_);
    record_file_ = std::move(out);
  }
  Result<DownloadDeviceRecordOutput> DownloadRecordFile(
      const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("DownloadRecordFile");
    return record_file_;
  }

 private:
  // Guards the recorded values, which server threads write and the test thread reads. It is
  // mutable because the const accessors lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<RemoveMapDeviceInput> removes_;
  std::vector<BackupInput> backups_;
  std::vector<UpdateMapDeviceCoordinateInput> updates_;
  std::vector<SearchMapDeviceInput> searches_;
  std::vector<ImportMapDeviceParamInput> imports_;
  DownloadDeviceRecordOutput record_file_;
  std::string loaded_id_;
};

class LocationRoutesTest : public ::testing::Test {
 protected:
  // Starts a real server with the location routes under "/api/v1". The time zone is fixed to UTC
  // because the export's file name contains the local time; tzset makes the C library take up the
  // changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    auto router = std::make_shared<web::Router>();
    web::Group& api = router->AddGroup("/api/v1");
    // The middleware wraps every answer into the code, message and data that the tests read.
    api.Use(web::EnvelopeMiddleware);
    // The controller is a temporary and is gone after this statement, so the routes must not refer
    // to it. The clock it was given is a fixture member and lives on.
    ControllerV1(clock_).Bind(api);
    server_ = vek::testing::StartLocalServer(router);
    ASSERT_TRUE(server_);
  }

  // The single quotes are part of the argument string: in a query such as "?uids=a1&areaId=2" an
  // unquoted & would end a shell command.
  std::string Url(const std::string& path) const {
    return fmt::format("'http://127.0.0.1:{}/api/v1{}'", server_->port(), path);
  }
  // The envelope of a JSON request.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) const {
    std::string args = "-X " + method + " " + Url(path);
    // A null body sends neither data nor a content type. The body is wrapped in single quotes, so
    // the test values must not contain one.
    if (!body.is_null()) {
      args += " -H 'Content-Type: application/json' --data-binary '" +
              body.dump() + "'";
    }
    CurlResult r = Curl(args);
    // With exceptions switched off, an answer that is not JSON gives a discarded value here
    // instead of throwing.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // The envelope of a multipart PUT/POST with `content` as the file "file".
  nlohmann::json Upload(const std::string& method, const std::string& path,
                        const std::string& content,
                        const std::string& fields = "") {
    const std::string file = (dir_.path() / "up.csv").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before curl opens it. Each upload overwrites the same file.
    std::ofstream(file, std::ios::binary) << content;
    // With -F curl builds the multipart body and its content type with the boundary itself, so no
    // header is set here.
    CurlResult r = Curl("-X " + method + " " + Url(path) + " -F 'file=@" +
                        file + "' " + fields);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  FakeClock clock_{1714571109000};  // 2024-05-01 13:45:09 UTC
  vek::testing::TempDir dir_{"vek_loc_routes_"};
  std::shared_ptr<RouteLocation> loc_ = std::make_shared<RouteLocation>();
  std::shared_ptr<testing::FakeSpaceMap> maps_ =
      std::make_shared<testing::FakeSpaceMap>();
  // The handlers look the service up on each request, so these overrides must be in place for as
  // long as the server runs.
  service::ScopedOverride<ILocation> scoped_loc_{loc_};
  service::ScopedOverride<ISpaceMap> scoped_maps_{maps_};
  // Declared last and so destroyed first: the server is gone before the overrides, the fakes and
  // the clock that its handlers use.
  std::unique_ptr<web::Server> server_;
};

// A missing required field answers 53 with the code's text before any
// operation runs.
TEST_F(LocationRoutesTest, RequiredFieldsAreCheckedFirst) {
  // An id of 0 in the path counts as missing, just like a field that is not sent. The bodies that
  // do carry a buildingId show that the route asks for a further field as well.
  const struct {
    const char* method;
    std::string path;
    nlohmann::json body;
  } cases[] = {
      {"GET", "/map_devices/0/backups", nullptr},
      {"DELETE", "/map_devices/3/backups/4", nullptr},  // no buildingId
      {"PUT", "/map_devices/3/backups/4", {{"buildingId", 1}}},  // no name
      {"PUT", "/map_devices/3/backups/0/valid", {{"buildingId", 1}}},
      {"PUT", "/map_devices/start_record", {{"duration", 5}}},
      {"GET", "/map_devices/3", nullptr},  // no buildingId
      {"PUT", "/map_devices/3/auto_deploy", nullptr},
      {"GET", "/map_devices/3/debug_area", nullptr},
      {"PUT", "/map_devices/3/delete_links", {{"buildingId", 1}}},
      {"DELETE", "/map_devices/3/devices", nullptr},
      {"PUT", "/map_devices/3/devices/a1", nullptr},
      {"PUT", "/map_devices/3/devices/a1/update_links", nullptr},
      {"GET", "/map_devices/0/export_Coordinate", nullptr},
      {"POST", "/map_devices/3/import_param", {{"buildingId", 1}}},
      {"GET", "/map_devices/3/update_area_frequency", {{"areaId", 2}}},
      {"PUT", "/map_devices/3/update_coordinate", {{"buildingId", 1}}},
      {"PUT", "/map_devices/3/upset_links", {{"buildingId", 1}}},
      {"PUT", "/map_devices/0/valid_param", nullptr},
      {"GET", "/map_features", nullptr},
      {"PUT", "/map_features/0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto env = Call(c.method, c.path, c.body);
    EXPECT_EQ(env["code"], 53);
    EXPECT_EQ(env["message"], "Invalid Parameter");
  }
  // Two checks, because RouteLocation does not record auto-deploy requests in calls(); the base
  // fake keeps those in its own list.
  EXPECT_TRUE(loc_->calls().empty());
  EXPECT_TRUE(loc_->AutoDeploys().empty());
}

TEST_F(LocationRoutesTest, StubbedOperationsAnswerTheirCodes) {
  // A GET, and a literal path that wins over "/map_devices/{mapId}".
  EXPECT_EQ(Call("GET", "/map_devices/3/update_area_frequency")["code"], 53);
  EXPECT_EQ(
      Call("GET",
           "/map_devices/3/update_area_frequency?uids=a1&areaId=2")["code"],
      58);
  // The same URL with PUT answers 65 instead of the fake's 58, so the operation behind the GET
  // route was not reached.
  EXPECT_EQ(
      Call("PUT",
           "/map_devices/3/update_area_frequency?uids=a1&areaId=2")["code"],
      65);
  // The fake's 58 shows the operation ran (the map-device query of
  // "/map_devices/{mapId}" would refuse the missing buildingId with 53);
  // sLocation answers 59 there.
  EXPECT_EQ(Call("GET", "/map_devices/debug_input_height")["code"], 58);
  EXPECT_EQ(
      Call("PUT", "/map_devices/debug_input_height", {{"tagUid", "t"}})["code"],
      58);
  // With a uid the request gets through to the fake; without one the same path answers 53, as the
  // table of required fields shows.
  EXPECT_EQ(Call("GET", "/map_devices/3/debug_area?uid=a1")["code"], 58);
}

TEST_F(LocationRoutesTest, CoordinateOptionsNeedAnOriginAndAnAxis) {
  // The body grows through the test. It starts with one point that has both coordinates, a1 at (0,
  // 0), which alone is refused.
  nlohmann::json body = {
      {"buildingId", 1},
      {"optimize", {{"coorsOption", {{{"Uid", "a1"}, {"x", 0}, {"y", 0}}}}}}};
  auto env = Call("PUT", "/map_devices/3/auto_deploy", body);
  EXPECT_EQ(env["code"], 53);
  EXPECT_EQ(env["message"], "invalid coors option");
  // A second point with only x is still not enough.
  body["optimize"]["coorsOption"].push_back({{"Uid", "a3"}, {"x", 4}});
  EXPECT_EQ(Call("PUT", "/map_devices/3/auto_deploy", body)["message"],
            "invalid coors option");
  // With a2 giving only y, there is now a point with both coordinates, one with x and one with y,
  // and the request is accepted.
  body["optimize"]["coorsOption"].push_back({{"Uid", "a2"}, {"y", 5}});
  env = Call("PUT", "/map_devices/3/auto_deploy", body);
  EXPECT_EQ(env["code"], 0) << env.dump();
  EXPECT_TRUE(env["data"].is_null());
  // One entry after three requests: the two refused ones never reached the service.
  ASSERT_EQ(loc_->AutoDeploys().size(), 1u);
  const auto in = loc_->AutoDeploys()[0];
  EXPECT_EQ(in.MapId, 3u);
  EXPECT_EQ(in.BuildingId, 1u);
  EXPECT_EQ(in.SidGroup, "");
  ASSERT_EQ(in.Optimize.CoorsOption.size(), 3u);
  // A coordinate that was not sent stays unset instead of becoming 0, which would be a real
  // position on the axis.
  EXPECT_FALSE(in.Optimize.CoorsOption[2].X);
  EXPECT_EQ(in.Optimize.CoorsOption[2].Y, 5);

  // The first three points are still valid, so the refusal comes from the fourth with its empty
  // Uid.
  body["optimize"]["coorsOption"].push_back({{"Uid", ""}, {"y", 1}});
  EXPECT_EQ(Call("PUT", "/map_devices/3/auto_deploy", body)["message"],
            "invalid coors option");
}

TEST_F(LocationRoutesTest, ValidParamBacksUpOnlyAfterTheWrite) {
  loc_->fail_valid = Error(Code::kOperationTimeout);
  EXPECT_EQ(Call("PUT", "/map_devices/3/valid_param")["code"], 1002);
  // The failure of Valid ends the handler, so parameters that were not written are not backed up.
  EXPECT_TRUE(loc_->backups().empty());
  loc_->fail_valid.reset();
  auto env = Call("PUT", "/map_devices/3/valid_param");
  EXPECT_EQ(env["code"], 0);
  EXPECT_TRUE(env["data"].is_null());
  ASSERT_EQ(loc_->backups().size(), 1u);
  EXPECT_EQ(loc_->backups()[0].MapId, 3u);
  // The request names no building, so the backup is asked for with building 0 and the map id
  // alone.
  EXPECT_EQ(loc_->backups()[0].BuildingId, 0u);
  // The first Valid belongs to the failed request; only the second is followed by a Backup.
  EXPECT_EQ(loc_->calls(),
            (std::vector<std::string>{"Valid", "Valid", "Backup"}));
}

TEST_F(LocationRoutesTest, RemovingOneDeviceEitherWayIsTheSame) {
  // The uid is given once in the path and once as a list of one in the body; both must become the
  // same input for Remove.
  EXPECT_EQ(Call("DELETE", "/map_devices/3/devices/a1b2c3d4e5f6")["code"], 0);
  EXPECT_EQ(Call("DELETE", "/map_devices/3/devices",
                 {{"deviceUids", {"a1b2c3d4e5f6"}}})["code"],
            0);
  auto r = loc_->removes();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& in : r) {
    EXPECT_EQ(in.MapId, 3u);
    EXPECT_EQ(in.DeviceUids, std::vector<std::string>{"a1b2c3d4e5f6"});
    // Neither request sends the flag, so it has to stay false in both forms.
    EXPECT_FALSE(in.NoResetShadow);
  }
}

TEST_F(LocationRoutesTest, PagingRulesAndFeatureIdAsText) {
  // One above the limit of 100. Paging errors answer 51, not the 53 of a missing field.
  auto env = Call("GET", "/map_devices?pageSize=101");
  EXPECT_EQ(env["code"], 51);
  EXPECT_EQ(env["message"], "分页数量最大100条");
  env = Call("GET", "/map_devices/3/backups?page=0");
  EXPECT_EQ(env["code"], 51);
  EXPECT_EQ(env["message"], "分页号码错误");
  // Both requests were refused before Search or any other recorded operation ran.
  EXPECT_TRUE(loc_->calls().empty());

  env = Call("GET", "/map_features/42?type=map");
  EXPECT_EQ(env["code"], 0);
  // The number from the path is handed to the service as text, which the handler makes with
  // std::to_string.
  EXPECT_EQ(loc_->loaded_id(), "42");
  // The answer holds the record's type and properties but not its id.
  EXPECT_EQ(env["data"],
            (nlohmann::json{
                {"record", {{"type", "area"}, {"properties", {{"a", 1}}}}}}));
}

TEST_F(LocationRoutesTest, SearchAnswersTheMapDeviceShape) {
  // One record has every optional field set and the other only its uid, to show which keys the
  // answer leaves out.
  SearchMapDevice full;
  full.Uid = "a1";
  full.Name = "A";
  full.Model.Type = DeviceType::kAnchor;
  full.Online = true;
  full.Sid = 7;
  full.Power = 80;
  full.Product = "P";
  full.NeedRestart = true;
  full.MapId = 3;
  SearchMapDevice bare;
  bare.Uid = "b2";
  loc_->search.Records = {full, bare};
  // Set by hand: the fake does not count its records, and the total in the answer is the one the
  // service reports.
  loc_->search.total = 2;
  auto env = Call("GET", "/map_devices?mapId=3&query=A&sid=9&pageSize=5");
  ASSERT_EQ(env["code"], 0) << env.dump();
  // The bare record keeps name, type and online even when empty, 0 or false, whereas sid, power,
  // product, needRestart and mapId are missing altogether. Both records come back although neither
  // has sid 9, because the fake does not filter.
  EXPECT_EQ(
      env["data"],
      (nlohmann::json{
          {"total", 2},
          {"records",
           {{{"uid", "a1"},
             {"name", "A"},
             {"type", 4},
             {"online", true},
             {"sid", 7},
             {"power", 80},
             {"product", "P"},
             {"needRestart", true},
             {"mapId", 3}},
            {{"uid", "b2"}, {"name", ""}, {"type", 0}, {"online", false}}}}}));
  const auto in = loc_->searches().at(0);
  EXPECT_EQ(in.MapId, 3u);
  EXPECT_EQ(in.Query, "A");
  EXPECT_EQ(in.page_size, 5);
}

TEST_F(LocationRoutesTest, CoordinateExport) {
  // No map has been stored in the fake yet, so the export stops at the map lookup. The name from
  // that lookup is needed for the file name.
  EXPECT_EQ(Call("GET", "/map_devices/3/export_Coordinate")["message"],
            "map not exist");
  space_map::SpaceMapWithParam hall;
  hall.id = 3;
  hall.param.name = "Hall";
  maps_->PutMap(hall);
  // Found by the search but without a coordinate so far, so the first export below has the heading
  // line and no row.
  SearchMapDevice placed;
  placed.Uid = "a1b2c3d4e5f6";
  placed.Name = "name";
  placed.DecimalUid = "decimal";
  loc_->search.Records = {placed};

  CurlResult r = Curl("-i " + Url("/map_devices/3/export_Coordinate"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "uid,x,y,z,csr,name,decimalUid\n");
  // The name is made of the map's name and the fake clock's time, 2024-05-01 13:45:09 in UTC, with
  // a two-digit year.
  EXPECT_NE(r.raw_headers.find("Content-Disposition: "
                               "attachment;filename=Hall-pos-24-05-01-13-45-"
                               "09.csv\r\n"),
            std::string::npos)
      << r.raw_headers;
  EXPECT_EQ(r.Header("content-type"), "text/csv; charset=utf-8");
  const auto search = loc_->searches().at(0);
  EXPECT_EQ(search.MapId, 3u);
  // The export passes a page size of 0 to the search, without any paging in its request.
  EXPECT_EQ(search.page_size, 0);

  loc_->coordinates["a1b2c3d4e5f6"] = {{1.5, 2, 0}, ""};
  r = Curl(Url("/map_devices/3/export_Coordinate"));
  // The uid is written in upper case, 1.5 keeps its fraction while 2 and 0 are written without
  // one, and the empty csr leaves two commas in a row.
  EXPECT_EQ(r.body,
            "uid,x,y,z,csr,name,decimalUid\n"
            "A1B2C3D4E5F6,1.5,2,0,,name,decimal\n");
  // A range of the file.
  r = Curl("-H 'Range: bytes=0-2' " + Url("/map_devices/3/export_Coordinate"));
  // Range bounds are inclusive, so bytes 0 to 2 are the three characters "uid", and a partial
  // answer has status 206.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "uid");
}

TEST_F(LocationRoutesTest, CoordinateImport) {
  // The ids below are compared exactly, in lower case, so the case mode is reset first and does
  // not depend on what ran before.
  utility::testing::ResetUidCaseMode();
  const std::string path = "/map_devices/3/update_coordinate";
  // A file wins over "devices"; it registers unknown devices.
  auto env = Upload("PUT", path, "uid,x,y,z,Csr\nA1B2C3D4E5F6,1,2,3,wgs84\n",
                    "-F buildingId=1 -F 'devices={\"b2\": {\"coords\": [1]}}'");
  // The "devices" field sent along has a single coordinate, which would be refused for its length
  // if it were examined; success shows that the file was used instead.
  ASSERT_EQ(env["code"], 0) << env.dump();
  EXPECT_TRUE(env["data"].is_null());
  ASSERT_EQ(loc_->updates().size(), 1u);
  auto in = loc_->updates()[0];
  EXPECT_EQ(in.BuildingId, 1u);
  EXPECT_EQ(in.MapId, 3u);
  EXPECT_TRUE(in.NewAddClearLinks);
  EXPECT_TRUE(in.NotExistRegister);
  EXPECT_FALSE(in.NotCheckExist);
  // The import changes the spelling on both sides: the uid A1B2C3D4E5F6 becomes lower case and the
  // csr wgs84 becomes upper case.
  EXPECT_EQ(in.Devices, (std::map<std::string, DeviceCoordinate>{
                            {"a1b2c3d4e5f6", {{1, 2, 3}, "WGS84"}}}));

  // Two coordinates instead of three, and a coordinate system that is not known. Each has its own
  // message under the common code 53.
  const struct {
    nlohmann::json devices;
    std::string message;
  } refused[] = {
      {{{"a1", {{"coords", {1, 2}}}}}, "device coordinates length error"},
      {{{"a1", {{"coords", {1, 2, 3}}, {"csr", "utm"}}}},
       "not support csr utm"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    env = Call("PUT", path, {{"buildingId", 1}, {"devices", c.devices}});
    EXPECT_EQ(env["code"], 53);
    EXPECT_EQ(env["message"], c.message);
  }
  // A file with only the heading line counts as empty.
  EXPECT_EQ(Upload("PUT", path, "uid,x,y,z\n", "-F buildingId=1")["message"],
            "file content not empty");
  // Still the one update from the file: none of the three refused requests reached the service.
  EXPECT_EQ(loc_->updates().size(), 1u);

  env =
      Call("PUT", path,
           {{"buildingId", 1},
            {"devices", {{"a1", {{"coords", {1, 2, 3}}, {"csr", "wgs84"}}}}}});
  ASSERT_EQ(env["code"], 0) << env.dump();
  in = loc_->updates().at(1);
  // Devices listed in the body are not registered when unknown, in contrast to those from a file.
  // The csr is turned into upper case on this way too.
  EXPECT_FALSE(in.NotExistRegister);
  EXPECT_EQ(in.Devices.at("a1").Csr, "WGS84");
}

// The uploaded parameter file reaches the import whole, with the map and
// building of the request.
TEST_F(LocationRoutesTest, ParameterFileUploadIsImported) {
  // The line break in the middle shows that the content is not cut off or joined at line ends on
  // its way through the multipart upload.
  const std::string file =
      R"({"anchors":[{"uid":"A1B2C3D4E5F6","x":1,"y":2,"z":3}],)"
      "\n\"links\":[]}";
  auto env =
      Upload("POST", "/map_devices/3/import_param", file, "-F buildingId=1");
  ASSERT_EQ(env["code"], 0) << env.dump();
  EXPECT_TRUE(env["data"].is_null());
  const auto imports = loc_->imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].BuildingId, 1u);
  EXPECT_EQ(imports[0].MapId, 3u);
  // The service gets the text byte for byte; the route does not parse or reformat it.
  EXPECT_EQ(imports[0].DevicesParamData, file);
  // Without the file nothing is imported.
  EXPECT_EQ(
      Call("POST", "/map_devices/3/import_param", {{"buildingId", 1}})["code"],
      53);
  // The refused request left the number of imports at one.
  EXPECT_EQ(loc_->imports().size(), 1u);
}

// The download serves only a file lying directly in the recording folder
// of the data directory, whatever path the service names.
TEST_F(LocationRoutesTest, RecordDownloadServesOnlyTheRecordingFolder) {
  namespace fs = std::filesystem;
  const fs::path data = dir_.path() / "data";
  const fs::path record = data / "record";
  fs::create_directories(record / "sub");
  std::ofstream(record / "pos-1.csv") << "UID,name,time,x,y,z,mapId\n";
  std::ofstream(record / "sub" / "deep.csv") << "deep";
  std::ofstream(data / "secret.csv") << "secret";
  // The link lies in the recording folder by its name, but its target is outside, so checking the
  // name alone would let it through.
  fs::create_symlink(data / "secret.csv", record / "link.csv");
  // Makes the temporary directory the data directory, so that the folder served is its "record"
  // subfolder.
  options::SetCommandLine({"--data.path=" + data.string()});

  // A file lying directly in the folder is served with its content, and the name given by the
  // service appears in the download header.
  loc_->SetRecordFile({(record / "pos-1.csv").string(), "pos-1.csv"});
  CurlResult got = Curl(Url("/map_devices/download_record"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "UID,name,time,x,y,z,mapId\n");
  EXPECT_NE(got.Header("content-disposition").find("pos-1.csv"),
            std::string::npos)
      << got.Header("content-disposition");

  // Covers a file beside the folder, the same file reached through "..", a link to it, a file one
  // level too deep, a missing one, an absolute path elsewhere and an empty path.
  const std::string refused[] = {
      (data / "secret.csv").string(),
      (record / ".." / "secret.csv").string(),
      (record / "link.csv").string(),
      (record / "sub" / "deep.csv").string(),
      (record / "missing.csv").string(),
      "/etc/passwd",
      "",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // The download name is the same harmless-looking "x.csv" each time, so only the path can
    // decide the answer.
    loc_->SetRecordFile({path, "x.csv"});
    got = Curl(Url("/map_devices/download_record"));
    auto env = nlohmann::json::parse(got.body, nullptr, false);
    // Every refusal looks the same as a missing file, so the answer does not tell which of the
    // reasons applied.
    EXPECT_EQ(env["code"], 60) << got.body;
    EXPECT_EQ(env["message"], "record file not found");
  }
  // The options outlive this test, so the path into the temporary directory is cleared again.
  options::SetCommandLine({});
}

}  // namespace
}  // namespace vek::location
