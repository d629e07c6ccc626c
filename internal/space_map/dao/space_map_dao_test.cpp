/*
 * Runs the map, building and tile DAOs against a real schema database, with one connection shared
 * by all three. The tests cover the batching and rollback of tile inserts, the area id lookup and
 * its migration, and the literal matching of name prefixes. Injected faults make a chosen
 * statement fail, which shows whether earlier statements of the same transaction are undone.
 */
#include "internal/space_map/dao/space_map_dao.h"

#include <gtest/gtest.h>

#include "common/testing/schema_db.h"
#include "internal/space_map/dao/space_building_dao.h"
#include "internal/space_map/dao/space_map_source_tile_dao.h"
#include "internal/space_map/model/ddl/tables.h"

namespace vek::space_map::dao {
namespace {

class SpaceMapDaoTest : public ::testing::Test {
 protected:
  // The column number runs from 0 to n - 1, so the keys of one uid are distinct. The data repeats
  // every 26 tiles: tile 27 holds "bbb", as 27 % 26 is 1.
  std::vector<SourceTileRow> Tiles(const std::string& uid, int n) {
    std::vector<SourceTileRow> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {uid, "5", std::to_string(i), "7", std::string(3, 'a' + i % 26)});
    }
    return out;
  }
  int64_t TileCount() {
    auto r = db_.conn()->Query(
        ctx_, "SELECT COUNT(*) AS n FROM space_map_source_tile");
    // A failed query gives -1, which no expected count can equal.
    return r ? db::AsInt(r->At(0, "n")) : -1;
  }

  Context ctx_;
  // Declared before the DAOs because members are initialised in this order and each DAO takes its
  // connection.
  testing::SchemaDb db_{ddl::SpaceMapTables()};
  SpaceMapSourceTileDao tiles_{db_.conn()};
  SpaceMapDao maps_{db_.conn()};
  SpaceBuildingDao buildings_{db_.conn()};
};

TEST_F(SpaceMapDaoTest, RowsPerStatementFollowsTheBoundValues) {
  // The result for 10 values puts the variable limit between 32760 and 32769. Seven values would
  // then allow at least 4680 rows, so the cap of 4000 decides; 40000 values exceed the limit and
  // still give one row.
  EXPECT_EQ(SpaceMapSourceTileDao::RowsPerStatement(7), 4000u);
  EXPECT_EQ(SpaceMapSourceTileDao::RowsPerStatement(10), 3276u);
  EXPECT_EQ(SpaceMapSourceTileDao::RowsPerStatement(40000), 1u);
}

// 4,001 tiles take two statements; a failure of the second writes nothing.
TEST_F(SpaceMapDaoTest, TilesAreInsertedInChunksOfOneTransaction) {
  // The fault hits the second insert, so the first 4,000 rows are already written and have to be
  // rolled back.
  db_.conn()->InjectFault({2, "INSERT INTO \"space_map_source_tile\""});
  Status st = tiles_.InsertAll(ctx_, Tiles("a", 4001));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_EQ(TileCount(), 0);
  db_.conn()->InjectFault({});
  ASSERT_TRUE(tiles_.InsertAll(ctx_, Tiles("a", 4001)));
  EXPECT_EQ(TileCount(), 4001);
  auto t = tiles_.Load(ctx_, "a", "5", "27", "7");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, "bbb");
  auto none = tiles_.Load(ctx_, "a", "5", "27", "8");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A key already stored (another source's tile) fails the call.
  auto clash = Tiles("b", 2);
  // The two "b" tiles are new and only the last row clashes; the unchanged count proves that they
  // were not kept.
  clash.push_back(Tiles("a", 1)[0]);
  ASSERT_FALSE(tiles_.InsertAll(ctx_, clash));
  EXPECT_EQ(TileCount(), 4001);

  ASSERT_TRUE(tiles_.InsertAll(ctx_, Tiles("c", 2)));
  // "zzz" has no tiles, which is no error.
  ASSERT_TRUE(tiles_.DeleteByUids(ctx_, {"a", "zzz"}));
  EXPECT_EQ(TileCount(), 2);
}

TEST_F(SpaceMapDaoTest, AreaLookupAndMigration) {
  ASSERT_TRUE(db_.conn()->Exec(
      ctx_,
      "INSERT INTO space_map (id, building_id, name, area_id, is_deleted) "
      "VALUES (3, 1, 'gone', 9, 1), (4, 1, 'first', 9, 0), "
      "(5, 1, 'second', 9, 0), (6, 2, 'none', NULL, 0), (7, 2, 'zero', 0, 0)"));
  auto first = maps_.FirstLiveByAreaId(ctx_, 9);
  ASSERT_TRUE(first && *first);
  // Map 3 has the lower id but is deleted, so it must be passed over.
  EXPECT_EQ((*first)->id, 4u);
  ASSERT_TRUE(maps_.FillMissingAreaIds(ctx_));
  auto rows = maps_.Query(ctx_, {6, 7}, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].area_id, 6u);
  EXPECT_EQ((*rows)[1].area_id, 7u);
  auto live = maps_.ByBuilding(ctx_, 1, false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 2u);
  auto all = maps_.Query(ctx_, {}, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(SpaceMapDaoTest, NamePrefixIsMatchedLiterally) {
  for (const char* name : {"a_b", "axb", "a%", "ab", "A_B", "a\\b"}) {
    ASSERT_TRUE(buildings_.Insert(ctx_, name, "{}"));
  }
  const struct {
    const char* prefix;
    size_t matches;
  } cases[] = {{"a_", 2}, {"a%", 1}, {"a\\", 1}, {"", 6}, {"ax", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = buildings_.SearchByNamePrefix(ctx_, c.prefix, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.matches);
  }
}

}  // namespace
}  // namespace vek::space_map::dao
