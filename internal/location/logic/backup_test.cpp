/*
 * Drives the backup queue, the stored backups and the restore through `loc_`, on a clock that
 * moves only when a test moves it. A request puts a map in the queue, the clock is advanced, and
 * `CheckBackup` turns what is due into rows that the tests read back through a DAO of their own.
 * The restore and search tests also write rows straight through that DAO, to get texts and names
 * that a pass would not produce. Times are offsets in milliseconds from the clock reading taken
 * when the fixture is built.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/db/write.h"
#include "internal/location/dao/map_location_backup_dao.h"
#include "internal/location/logic/testing/config_rig.h"

namespace vek::location {
namespace {

using std::chrono::milliseconds;

class BackupTest : public ::testing::Test, public testing::ConfigRig {
 protected:
  // Two anchors on map 5 with coordinates, a link, placement properties and
  // a "map" and an "area" feature.
  void Map5() {
    world_.AddDevice("a1", DeviceType::kAnchor);
    world_.AddDevice("a2", DeviceType::kAnchor);
    // The empty `csr` is expected to be missing from the backup while "WGS84" is kept, so the two
    // anchors cover both cases.
    world_.SetParam("a1", Json{{"pos", {1, 2, 3}}, {"csr", ""}});
    world_.SetParam("a2", Json{{"pos", {4, 5, 6}}, {"csr", "WGS84"}});
    world_.Link("a1", "a2");
    Place("a1", 5, R"({"label":"door"})");
    Place("a2", 5);
    Feature(5, "map", Json{{"bounds", Json::array()}});
    Feature(5, "area", Json{{"n", 1}});
  }
  // Limit 0 reads every row of the map. A failed read is reported by the `EXPECT` and then gives
  // an empty list, since `ASSERT` cannot be used in a function that returns a value.
  std::vector<dao::MapLocationBackupRow> Rows(uint32_t map) {
    auto page = backups_.ByMap(ctx_, map, "", 0, 0);
    EXPECT_TRUE(page);
    return page ? page->rows : std::vector<dao::MapLocationBackupRow>{};
  }
  void Request(uint32_t map) { ASSERT_TRUE(loc_.Backup(ctx_, {1, map, ""})); }
  // Moves to an absolute offset from `start_` by advancing the difference: `At(4000)` followed by
  // `At(8000)` advances 4000 ms. The offsets within a test therefore have to rise.
  void At(int64_t ms) {
    clock_.Advance(milliseconds(start_ + ms - clock_.NowMs()));
  }

  const int64_t start_ = clock_.NowMs();
  dao::MapLocationBackupDao backups_{db_.conn(), clock_};
};

TEST_F(BackupTest, BurstOfRequestsGivesOneBackupTenSecondsAfterTheLast) {
  Map5();
  Request(5);
  At(4000);
  Request(5);
  At(8000);
  Request(5);
  // The requests at 0, 4000 and 8000 move the due time to 10000, 14000 and then 18000. The checks
  // at 12000 and 15000 would find a row if a later request had not postponed the backup.
  for (int64_t t : {8000, 12000, 15000, 17999}) {
    At(t);
    ASSERT_TRUE(loc_.CheckBackup(ctx_));
    EXPECT_TRUE(Rows(5).empty()) << t;
  }
  // The due range excludes its upper end, so an entry due at 18000 is first taken at 18001. The
  // pass at 21000 then shows that the entry has left the queue, as a second backup would have a
  // new name and add a row.
  At(18001);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  At(21000);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, db::LocalTimeText(start_ + 18001));
  EXPECT_EQ(Json::parse(rows[0].data), Json::parse(R"({
      "coordinates": {"a1": {"coords": [1, 2, 3]},
                      "a2": {"coords": [4, 5, 6], "csr": "WGS84"}},
      "devices": [{"deviceUid": "a1", "properties": {"label": "door"}},
                  {"deviceUid": "a2"}],
      "features": [{"type": "map", "properties": {"bounds": []}},
                   {"type": "area", "properties": {"n": 1}}],
      "links": [{"oneUid": "a1", "twoUid": "a2"}]})"));
}

// `backupMap` returns before it reads the features when the map has no devices. That counts as
// success, so nothing is queued for a retry either.
TEST_F(BackupTest, MapWithoutDevicesStoresNothing) {
  Feature(6, "map", Json{{"bounds", Json::array()}});
  Request(6);
  At(10001);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  EXPECT_TRUE(Rows(6).empty());
}

TEST_F(BackupTest, SecondBackupInTheSameSecondReplacesTheFirst) {
  Map5();
  Request(5);
  At(10100);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  ASSERT_EQ(Rows(5).size(), 1u);
  const int64_t id = Rows(5)[0].id;

  world_.AddDevice("a3", DeviceType::kAnchor);
  Place("a3", 5);
  // Without options the score is set outright, here to 10099, so the pass at 10600 finds it due. A
  // normal request would be due 10 s later, in another second and so under another name.
  const cache::ZAddOptions none;
  ASSERT_TRUE(store_->ZAdd(ctx_, "map_location_backup", &none, Var("5"),
                           static_cast<double>(clock_.NowMs() - 1)));
  At(10600);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(Json::parse(rows[0].data)["devices"].size(), 3u);
}

TEST_F(BackupTest, FailedBackupIsRetriedAndANewerRequestKeepsItsDueTime) {
  Map5();
  int link_reads = 0;
  bool request_during_pass = false;
  world_.fake()->OnQueryLinks([&](const iot::model::QueryLinksInput&)
                                  -> Result<iot::model::QueryLinksOutput> {
    // Only the first read after `link_reads` is reset fails. With the flag set, the request lands
    // in the middle of the pass, after the due entries were read and before they are removed.
    if (++link_reads > 1) return iot::model::QueryLinksOutput{};
    if (request_during_pass) Request(5);
    return Error(Code::kDbOperationError, "links");
  });

  // Retried 3 s after the failed pass.
  Request(5);
  // The pass at 10001 fails and queues the retry for 13001, so 13000 is still too early and 13002
  // is late enough.
  At(10001);
  Status failed = loc_.CheckBackup(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(Code::kDbOperationError, "links"));
  At(13000);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  EXPECT_TRUE(Rows(5).empty());
  At(13002);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  EXPECT_EQ(Rows(5).size(), 1u);

  // A request made while the failing pass runs is not pulled forward to the
  // retry time.
  link_reads = 0;
  request_during_pass = true;
  Request(6);  // a map without devices: nothing to fail
  At(23003);
  Request(5);
  // Map 6 is due at 23002 and map 5 at 33003, so map 5 is handled last and its error is what the
  // pass returns. The request made meanwhile moves map 5 to 43004, which survives the removal and
  // keeps the retry from setting 36004. Hence there is still one row at 36100 and a second at
  // 43005.
  At(33004);
  ASSERT_FALSE(loc_.CheckBackup(ctx_));
  At(36100);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  EXPECT_EQ(Rows(5).size(), 1u);
  At(43005);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  EXPECT_EQ(Rows(5).size(), 2u);
}

TEST_F(BackupTest, RestoreIntoAnotherMap) {
  Map5();
  Request(5);
  At(10001);
  ASSERT_TRUE(loc_.CheckBackup(ctx_));
  ASSERT_EQ(Rows(5).size(), 1u);
  const int64_t id = Rows(5)[0].id;

  // Map 9 has a device and features of its own; map 5 is changed after the
  // backup.
  world_.AddDevice("b1", DeviceType::kAnchor);
  world_.Link("b1", "a1");
  Place("b1", 9);
  Feature(9, "area", Json{{"n", 9}});
  world_.SetParam("a1", Json{{"pos", {7, 7, 7}}, {"csr", ""}});
  iot::model::Link a1a2;
  a1a2.OneUid = "a1";
  a1a2.TwoUid = "a2";
  // With the link deleted and `a1` moved beforehand, the link and position checked below can only
  // come from the backup.
  ASSERT_TRUE(loc_.DeleteLinks(ctx_, {1, 5, {a1a2}}));
  const Json map5 = FeaturesOf(5);

  ASSERT_TRUE(loc_.ValidBackup(ctx_, {1, 9, id}));
  EXPECT_EQ(UidsOn(9), (std::vector<std::string>{"a1", "a2"}));
  // Restoring onto map 9 takes the two devices away from map 5.
  EXPECT_TRUE(UidsOn(5).empty());
  EXPECT_EQ(world_.Param("a1")["pos"], Json({1, 2, 3}));
  EXPECT_EQ(world_.Param("a2")["csr"], "WGS84");
  EXPECT_EQ(world_.Links(), (std::vector<std::string>{"a1-a2"}));
  EXPECT_EQ(FeaturesOf(9), map5);
  auto placed = rows_.ByMap(ctx_, 9, {"a1"});
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), 1u);
  EXPECT_EQ(Json::parse((*placed)[0].properties), (Json{{"label", "door"}}));
}

TEST_F(BackupTest, RestoreOfAMissingOrCorruptBackupChangesNothing) {
  world_.AddDevice("b1", DeviceType::kAnchor);
  Place("b1", 9);
  Feature(9, "area", Json{{"n", 9}});
  const Json features = FeaturesOf(9);
  // One text is cut off and does not parse; the other parses but is an array. Both must be refused
  // before the restore removes `b1` from map 9.
  auto bad =
      backups_.Upsert(ctx_, {0, "", "", 5, "bad", "{\"devices\": [", ""});
  auto list = backups_.Upsert(ctx_, {0, "", "", 5, "list", "[1, 2]", ""});
  ASSERT_TRUE(bad && list);

  const struct {
    int64_t id;
    const char* message;
  } cases[] = {
      {*bad + 100, "backup not exist"},
      {*bad, "backup data invalid"},
      {*list, "backup data invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = loc_.ValidBackup(ctx_, {1, 9, c.id});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidParameter);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(UidsOn(9), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(FeaturesOf(9), features);
  }
}

TEST_F(BackupTest, RestoreTakesPartsOfTheWrongShapeAsEmpty) {
  world_.AddDevice("b1", DeviceType::kAnchor);
  world_.AddDevice("b2", DeviceType::kAnchor);
  Place("b2", 9);
  Feature(9, "area", Json{{"n", 9}});
  // Of the three device entries only the last has a uid, so only `b1` is placed. The coordinates
  // are no object, the link lacks its second end and the feature 7 is no object, so all of these
  // are dropped without failing the restore.
  auto id = backups_.Upsert(ctx_, {0, "", "", 5, "odd", R"({
      "devices": [1, {"properties": {"a": 1}}, {"deviceUid": "b1"}],
      "coordinates": [1, 2, 3], "links": [{"oneUid": "b1"}],
      "features": [7, {"type": "area"}]})",
                                   ""});
  ASSERT_TRUE(id);
  ASSERT_TRUE(loc_.ValidBackup(ctx_, {1, 9, *id}));
  EXPECT_EQ(UidsOn(9), (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(world_.Links().empty());
  EXPECT_EQ(FeaturesOf(9), Json::parse(R"([{"type": "area",
                                            "properties": {}}])"));
}

TEST_F(BackupTest, SearchRenameAndDelete) {
  std::vector<int64_t> ids;
  // The first four names lie on either side of the borders of May. The last two show that "%" in a
  // query is matched literally, since as a wildcard "50%" would find both.
  for (const char* name :
       {"2024-04-30 23:59:59", "2024-05-01 10:00:00", "2024-05-31 12:00:00",
        "2024-06-01 00:00:00", "50%_off", "50xx_off"}) {
    auto id = backups_.Upsert(ctx_, {0, "", "", 5, name, "{}", ""});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(
      backups_.Upsert(ctx_, {0, "", "", 6, "2024-05-02 00:00:00", "{}", ""}));

  auto search = [&](const char* query, int64_t size = 20, int64_t page = 1) {
    SearchBackupInput in;
    in.MapId = 5;
    in.Query = query;
    in.page_size = size;
    in.page = page;
    auto out = loc_.SearchBackup(ctx_, in);
    EXPECT_TRUE(out);
    return out ? *out : SearchBackupOutput{};
  };
  const int64_t now = clock_.NowSec();
  SearchBackupOutput may = search("2024-05");
  EXPECT_EQ(may.Total, 2);
  EXPECT_EQ(may.Records, (std::vector<SearchBackupRecord>{
                             {ids[2], "2024-05-31 12:00:00", now},
                             {ids[1], "2024-05-01 10:00:00", now}}));
  SearchBackupOutput percent = search("50%");
  ASSERT_EQ(percent.Records.size(), 1u);
  EXPECT_EQ(percent.Records[0].Name, "50%_off");
  // Newest first, pages of two hold ids 5 and 4, then 3 and 2, so page two starts at `ids[3]`. The
  // total still counts all six rows of map 5.
  SearchBackupOutput second = search("", 2, 2);
  EXPECT_EQ(second.Total, 6);
  ASSERT_EQ(second.Records.size(), 2u);
  EXPECT_EQ(second.Records[0].Id, ids[3]);
  EXPECT_EQ(search("", 0).Records.size(), 6u);

  ASSERT_TRUE(loc_.UpdateBackup(ctx_, {ids[0], "before May"}));
  EXPECT_EQ(search("before").Records.size(), 1u);
  ASSERT_TRUE(loc_.DeleteBackup(ctx_, {0, ids[0]}));
  ASSERT_TRUE(loc_.DeleteBackup(ctx_, {0, ids[0]}));  // already gone
  EXPECT_EQ(search("").Total, 5);
}

}  // namespace
}  // namespace vek::location
