/*
 * Runs the DAO against a database built from the fence module's own table definitions. The
 * fixture's helpers insert rows and reduce a search to its sorted ids, so the tests can compare
 * plain lists. Together the tests cover filters, paging, deletion by map, and updates of present
 * and missing rows.
 */
#include "internal/fence/dao/fence_dao.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/schema_db.h"
#include "internal/fence/model/ddl/tables.h"

namespace vek::fence::dao {
namespace {

class FenceDaoTest : public ::testing::Test {
 protected:
  // db_ must stay declared before dao_: members are initialised in declaration order, and dao_
  // takes its connection from db_.
  FenceDaoTest() : db_({ddl::ModelFence()}), dao_(db_.conn()) {}

  uint32_t Add(std::string name, uint32_t map_id) {
    auto id = dao_.Insert(ctx_, {0, std::move(name), map_id, "{}", "null"});
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  std::vector<uint32_t> Ids(const FenceFilter& f, int64_t limit = 0,
                            int64_t offset = 0, int64_t* total = nullptr) {
    auto page = dao_.Search(ctx_, f, limit, offset);
    EXPECT_TRUE(page) << page.error().ToString();
    std::vector<uint32_t> out;
    if (!page) return out;
    for (const auto& r : page->rows) out.push_back(r.id);
    // Search promises no order, so the ids are sorted before they are compared.
    std::sort(out.begin(), out.end());
    if (total) *total = page->total;
    return out;
  }

  Context ctx_;
  testing::SchemaDb db_;
  FenceDao dao_;
};

TEST_F(FenceDaoTest, SearchFiltersCombineAndPrefixMatchesLiterally) {
  // The expected lists below name the ids in insertion order, which matches the sorted result
  // because later rows get higher ids.
  const uint32_t a = Add("lab_1", 1);
  const uint32_t b = Add("labX1", 1);
  const uint32_t c = Add("lab%", 2);
  const uint32_t d = Add("hall", 2);
  const struct {
    const char* what;
    FenceFilter filter;
    std::vector<uint32_t> want;
  } cases[] = {
      {"no filter", {}, {a, b, c, d}},
      {"one map", {{}, {2}, ""}, {c, d}},
      {"several maps", {{}, {1, 2}, ""}, {a, b, c, d}},
      {"ids and map", {{a, c, d}, {2}, ""}, {c, d}},
      {"one id", {{b}, {}, ""}, {b}},
      {"prefix", {{}, {}, "lab"}, {a, b, c}},
      {"'_' is no wildcard", {{}, {}, "lab_"}, {a}},
      {"'%' is no wildcard", {{}, {}, "lab%"}, {c}},
      {"prefix, not contains", {{}, {}, "all"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ids(c.filter), c.want);
  }
}

TEST_F(FenceDaoTest, PagesCountAllRowsAndDeletesByMap) {
  for (int i = 0; i < 5; ++i) Add("f" + std::to_string(i), i < 3 ? 7 : 8);
  int64_t total = 0;
  // Offset 4 of five rows leaves one row for a page of two, while the total still counts all five.
  EXPECT_EQ(Ids({}, 2, 4, &total).size(), 1u);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(Ids({}, 2, 0, &total).size(), 2u);

  ASSERT_TRUE(dao_.DeleteByMapIds(ctx_, {}));  // no map: nothing deleted
  EXPECT_EQ(Ids({}).size(), 5u);
  // Map 7 holds f0 to f2 and map 9 holds nothing, so the two rows of map 8 remain.
  ASSERT_TRUE(dao_.DeleteByMapIds(ctx_, {7, 9}));
  EXPECT_EQ(Ids({}).size(), 2u);
  EXPECT_TRUE(Ids({{}, {7}, ""}).empty());
}

TEST_F(FenceDaoTest, UpdateKeepsTheMapAndReportsMissingRows) {
  const uint32_t id = Add("a", 3);
  // Map id 99 is passed on purpose: the row must still be on map 3 afterwards.
  auto n = dao_.Update(ctx_, {id, "b", 99, "{\"enable\":true}", "{}"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto row = dao_.ById(ctx_, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "b");
  EXPECT_EQ((*row)->map_id, 3u);
  EXPECT_EQ((*row)->properties, "{\"enable\":true}");
  EXPECT_EQ(*dao_.Update(ctx_, {id + 1, "c", 3, "", ""}), 0);
  EXPECT_EQ(*dao_.Delete(ctx_, id), 1);
  EXPECT_EQ(*dao_.Delete(ctx_, id), 0);
  EXPECT_FALSE(*dao_.ById(ctx_, id));
}

}  // namespace
}  // namespace vek::fence::dao
