#include "internal/location/logic/anchor_diag.h"

#include <gtest/gtest.h>

namespace vek::location {
namespace {

TEST(AnchorDiagStoreTest, RecordsCountForSixtySecondsPerDirection) {
  FakeClock clock;
  AnchorDiagStore store(clock);
  EXPECT_FALSE(store.Get("A", "B"));
  store.Put("A", "B", {10.5, 90, 1.5, 0});
  auto got = store.Get("A", "B");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (AnchorRange{10.5, 90, 1.5, clock.NowSec()}));
  // The reverse direction is a record of its own.
  EXPECT_FALSE(store.Get("B", "A"));

  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(store.Get("A", "B"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(store.Get("A", "B"));
  // A new report replaces the old one and counts again.
  store.Put("A", "B", {9.0, 80, 0, 0});
  ASSERT_TRUE(store.Get("A", "B"));
  EXPECT_EQ(store.Get("A", "B")->dis, 9.0);
}

}  // namespace
}  // namespace vek::location
