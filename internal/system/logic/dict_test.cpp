/*
 * The tests run sDict and its two DAOs against a schema database. They cover first-write-wins
 * inserts, item order, label lookups for known and unknown codes, and the rollback of a half-done
 * delete.
 */
#include "internal/system/logic/dict.h"

#include <gtest/gtest.h>

#include "common/testing/schema_db.h"
#include "internal/system/model/ddl/tables.h"

namespace vek::system {
namespace {

class DictTest : public ::testing::Test {
 protected:
  DictTest()
      : dict_(db_.conn(), std::make_shared<dao::DictDao>(db_.conn(), clock_),
              std::make_shared<dao::DictItemDao>(db_.conn(), clock_)) {}

  FakeClock clock_;
  Context ctx_;
  ::vek::testing::SchemaDb db_{ddl::SystemTables()};
  sDict dict_;
};

TEST_F(DictTest, AddKeepsFirstWriteAndLoadOrdersItems) {
  ASSERT_TRUE(dict_.Add(ctx_, {"color", "Colors", "d"}));
  ASSERT_TRUE(
      dict_.Add(ctx_, {"color", "Other", "x"}));  // existing code: no change
  // The last number orders the items: Red with 1 comes before Blue and Green, which share 2.
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "b", "Blue", 2}));
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "r", "Red", 1}));
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "g", "Green", 2}));
  ASSERT_TRUE(dict_.AddItem(
      ctx_, {"color", "r", "Rouge", 0}));  // existing pair: no change
  // This item belongs to another code and must not show up when color is loaded.
  ASSERT_TRUE(dict_.AddItem(ctx_, {"size", "s", "Small", 0}));

  auto d = dict_.Load(ctx_, {"color"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dict, (Dict{"color", "Colors", "d"}));
  EXPECT_EQ(d->records,
            (std::vector<Item>{{"r", "Red"}, {"b", "Blue"}, {"g", "Green"}}));

  ASSERT_TRUE(dict_.Update(ctx_, {"color", "Farben", "neu"}));
  ASSERT_TRUE(dict_.UpdateItem(ctx_, {"color", "g", "Grün", 0}));
  d = dict_.Load(ctx_, {"color"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dict, (Dict{"color", "Farben", "neu"}));
  // Its new order number 0 is below Red's 1, so Green moves from last to first.
  EXPECT_EQ(d->records.front(), (Item{"g", "Grün"}));

  EXPECT_EQ(dict_.LoadLabel(ctx_, {"color", "b"})->label, "Blue");
  EXPECT_EQ(dict_.LoadLabel(ctx_, {"color", "zz"})->label, "");
  ASSERT_TRUE(dict_.DeleteItem(ctx_, {"color", "b"}));
  EXPECT_EQ(dict_.LoadLabel(ctx_, {"color", "b"})->label, "");
}

TEST_F(DictTest, QueryLabelGivesNoMapForACodeWithoutItems) {
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "r", "Red", 1}));
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "b", "Blue", 2}));
  // Only r is asked for, yet the map is expected to hold both items of the code.
  auto labels = dict_.QueryLabel(ctx_, {"color", {"r"}});
  ASSERT_TRUE(labels);
  ASSERT_TRUE(labels->labels);
  EXPECT_EQ(labels->labels->Len(), 2);
  EXPECT_EQ(labels->labels->Get("b"), "Blue");
  // A code with no items is a success without a map, so the status and the map are checked apart.
  auto none = dict_.QueryLabel(ctx_, {"nothing", {}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->labels);
}

TEST_F(DictTest, DeleteIsAllOrNothing) {
  ASSERT_TRUE(dict_.Add(ctx_, {"color", "Colors", ""}));
  ASSERT_TRUE(dict_.AddItem(ctx_, {"color", "r", "Red", 1}));
  // The fault hits the item delete, which runs after the dictionary row was deleted. The checks
  // below therefore pass only if that first delete is rolled back.
  db_.conn()->InjectFault(
      {1, "DELETE FROM \"system_dict_item\"", Code::kDbOperationError});
  Status s = dict_.Delete(ctx_, {"color"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  db_.conn()->InjectFault({});
  auto kept = dict_.Load(ctx_, {"color"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dict.name, "Colors");
  EXPECT_EQ(kept->records.size(), 1u);

  ASSERT_TRUE(dict_.Delete(ctx_, {"color"}));
  auto gone = dict_.Load(ctx_, {"color"});
  ASSERT_TRUE(gone);
  // Loading a deleted code succeeds and gives default values instead of an error.
  EXPECT_EQ(gone->dict, Dict{});
  EXPECT_TRUE(gone->records.empty());
}

}  // namespace
}  // namespace vek::system
