/*
 * Checks Map on a single thread, both its results and the internal steps behind them. Most tests
 * drive a key through the dirty table, promotion, deletion and revival, and use the peer to see
 * the miss count, the dirty size and whether the mutex was taken. The last test compares a long
 * random run with std::map. Exact counts matter here, so an extra lookup in a test can promote the
 * table early and change what follows.
 */
#include "common/utils/map/sync_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/utils/map/map_test_peer.h"

namespace vek {
namespace {

using P = MapTestPeer;
using StrMap = Map<std::string, int>;

// With no snapshot published, nothing is amended, so these calls return before reaching the mutex.
TEST(SyncMapTest, NewMapIsEmptyAndLockFree) {
  StrMap m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  m.Delete("a");
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  EXPECT_EQ(P::Locks(m), 0);
}

TEST(SyncMapTest, StoreThenLoadPromotesAtOnce) {
  StrMap m;
  m.Store("a", 1);
  EXPECT_TRUE(P::Amended(m));
  // The dirty table holds one key, so the first miss already meets the threshold (1 >= 1) and
  // promotes.
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_FALSE(P::Amended(m));
  EXPECT_EQ(P::Misses(m), 0);
  int64_t locks = P::Locks(m);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  m.Store("a", 2);  // replacing a snapshot key takes no lock either
  EXPECT_EQ(m.Load("a"), std::make_pair(2, true));
  EXPECT_EQ(P::Locks(m), locks);
}

TEST(SyncMapTest, NthMissPromotesNotTheNPlusFirst) {
  StrMap m;
  const int n = 4;
  for (int i = 0; i < n; ++i) m.Store("k" + std::to_string(i), i);
  for (int i = 0; i < n - 1; ++i) {
    EXPECT_EQ(m.Load("k0").first, 0);
    EXPECT_EQ(P::Misses(m), i + 1);
    EXPECT_TRUE(P::Amended(m));
  }
  // A key in neither table still counts while the snapshot is amended.
  EXPECT_FALSE(m.Load("absent").second);
  EXPECT_FALSE(P::Amended(m));
  EXPECT_EQ(P::Misses(m), 0);
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(P::InSnapshot(m, "k" + std::to_string(i)));
}

TEST(SyncMapTest, LoadAndDeleteOfDirtyKeyLowersThreshold) {
  StrMap m;
  m.Store("a", 1);
  m.Store("b", 2);
  m.Store("c", 3);
  // The key is erased before the miss is counted, so 1 is compared with 2 remaining keys and not
  // with 3.
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(1, true));  // miss 1, dirty 2
  EXPECT_EQ(P::DirtySize(m), 2u);
  EXPECT_TRUE(P::Amended(m));
  EXPECT_TRUE(m.Load("b").second);  // miss 2 >= 2 keys: promoted
  EXPECT_FALSE(P::Amended(m));
  EXPECT_FALSE(m.Load("a").second);
}

TEST(SyncMapTest, LoadOrStoreCallsFactoryOnlyWhenNeeded) {
  StrMap m;
  int calls = 0;
  auto factory = [&] { return ++calls * 10; };
  EXPECT_EQ(m.LoadOrStore("a", factory), std::make_pair(10, false));
  // Finding the key in the dirty table counts as a miss, and with one key there that promotes it
  // for the next call.
  EXPECT_EQ(m.LoadOrStore("a", factory),
            std::make_pair(10, true));  // found in dirty
  EXPECT_EQ(m.LoadOrStore("a", factory),
            std::make_pair(10, true));  // in snapshot now
  EXPECT_EQ(calls, 1);
}

TEST(SyncMapTest, LoadOrStoreOnDeletedSnapshotEntryTakesNoLock) {
  StrMap m;
  m.Store("a", 1);
  m.Load("a");  // promote
  m.Delete("a");
  int64_t locks = P::Locks(m);
  int calls = 0;
  // The deleted entry is still in the snapshot with a null cell and is not expunged, so the new
  // value is swapped in without the mutex.
  EXPECT_EQ(m.LoadOrStore("a", [&] { return ++calls, 7; }),
            std::make_pair(7, false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(P::Locks(m), locks);
  EXPECT_EQ(m.Load("a"), std::make_pair(7, true));
}

TEST(SyncMapTest, DeleteThenStoreReusesSnapshotEntry) {
  StrMap m;
  m.Store("a", 1);
  m.Load("a");
  m.Delete("a");
  int64_t locks = P::Locks(m);
  m.Store("a", 2);
  EXPECT_EQ(P::Locks(m), locks);
  EXPECT_TRUE(P::InSnapshot(m, "a"));
  EXPECT_EQ(m.Load("a"), std::make_pair(2, true));
}

TEST(SyncMapTest, StoreRevivesExpungedEntry) {
  StrMap m;
  m.Store("a", 1);
  m.Load("a");      // promote: a in snapshot
  m.Delete("a");    // deleted
  // Building the dirty table skips deleted entries and marks them expunged, so it holds only b.
  m.Store("b", 2);  // new key: dirty built, a expunged
  EXPECT_EQ(P::DirtySize(m), 1u);
  // An expunged entry must go back into the dirty table before it gets a value; otherwise the next
  // promotion would lose the key.
  m.Store("a", 3);  // revives a into dirty
  EXPECT_EQ(P::DirtySize(m), 2u);
  EXPECT_EQ(m.Load("a"), std::make_pair(3, true));
  std::map<std::string, int> seen;
  m.Range([&](const std::string& k, int v) { return seen[k] = v, true; });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
}

TEST(SyncMapTest, RangeSemantics) {
  StrMap m;
  m.Store("a", 1);
  int visits = 0;
  m.Range([&](const std::string& k, int v) {
    EXPECT_EQ(k, "a");
    EXPECT_EQ(v, 1);
    return ++visits, true;
  });
  EXPECT_EQ(visits, 1);  // a just-stored key is visited
  EXPECT_FALSE(P::Amended(m));

  for (int i = 0; i < 10; ++i) m.Store("k" + std::to_string(i), i);
  std::vector<std::string> visited;
  m.Range([&](const std::string& k, int) {
    visited.push_back(k);
    // The walk keeps the snapshot it started with, so these keys go to a new dirty table that it
    // does not see.
    m.Store("new" + k, 0);  // added during the walk: not visited
    m.Delete(k);            // its own key
    return true;
  });
  // The ten new keys and the earlier a.
  EXPECT_EQ(visited.size(), 11u);
  for (const auto& k : visited) EXPECT_EQ(k.rfind("new", 0), std::string::npos);
  for (const auto& k : visited) EXPECT_FALSE(m.Load(k).second);

  // Deleting every other key from inside the walk: none of them is reached.
  StrMap d;
  for (int i = 0; i < 10; ++i) d.Store(std::to_string(i), i);
  std::vector<std::string> seen;
  d.Range([&](const std::string& k, int) {
    seen.push_back(k);
    // The other entries stay in the walked snapshot, but their cells are now null, so the walk
    // skips them.
    for (int i = 0; i < 10; ++i)
      if (std::to_string(i) != k) d.Delete(std::to_string(i));
    return true;
  });
  EXPECT_EQ(seen.size(), 1u);

  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

// Random operations checked against std::map.
TEST(SyncMapTest, MatchesModel) {
  Map<int64_t, int64_t> m;
  std::map<int64_t, int64_t> model;
  // The fixed seed makes a failure repeatable at the same step.
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; ++step) {
    // Only 64 keys, so the same ones are stored, deleted and stored again many times.
    int64_t k = rng() % 64;
    int64_t v = rng();
    switch (rng() % 5) {
      case 0:
        m.Store(k, v);
        model[k] = v;
        break;
      case 1: {
        auto [got, found] = m.Load(k);
        ASSERT_EQ(found, model.contains(k)) << step;
        if (found) {
          ASSERT_EQ(got, model[k]);
        }
        break;
      }
      case 2: {
        auto [got, loaded] = m.LoadOrStore(k, [&] { return v; });
        ASSERT_EQ(loaded, model.contains(k)) << step;
        // The model is updated first, so the check below covers both a kept value and a newly
        // stored one.
        if (!loaded) model[k] = v;
        ASSERT_EQ(got, model[k]);
        break;
      }
      case 3: {
        auto [got, loaded] = m.LoadAndDelete(k);
        ASSERT_EQ(loaded, model.contains(k)) << step;
        if (loaded) {
          ASSERT_EQ(got, model[k]);
        }
        model.erase(k);
        break;
      }
      case 4: {
        std::map<int64_t, int64_t> seen;
        // Besides comparing the full contents, this promotes any dirty table, so later steps also
        // start from a fresh snapshot.
        m.Range([&](int64_t rk, int64_t rv) { return seen[rk] = rv, true; });
        ASSERT_EQ(seen, model) << step;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vek
