/*
 * Checks how an image becomes hex frames, how the devices and gateways of a run are selected, how
 * progress is stored and summed up, and how a gateway run's task group ends. The selection and
 * progress tests feed the fixture with online devices and reports, then read the results back
 * through FirmwareUpgrades. The store test wraps the cache so that named operations fail. The task
 * group test uses real threads that wait on the test's clock, so the order of adding, stopping and
 * joining matters there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/cache/adapter_memory.h"
#include "internal/iot/logic/device/testing_store.h"
#include "internal/iot/logic/device/testing_upgrade.h"

namespace vek::iot::device {
namespace {

using testing::UpgradeFixture;

TEST(SliceFirmwareTest, CutsPadsAndHexEncodes) {
  std::string image130(130, '\x01');
  // The two bytes past 128 land in the third frame. One has its high bit set and the other needs a
  // leading zero digit, so both a sign error and a dropped zero would show.
  image130[128] = '\xAB';
  image130[129] = '\x0C';
  auto fw = NewSliceFirmware(64, "S", "v", "sum", image130);
  EXPECT_EQ(fw->TotalSize, 130);
  EXPECT_EQ(fw->SliceSize, 64);
  ASSERT_EQ(fw->SliceCount, 3);
  ASSERT_EQ(fw->Slices.size(), 3u);
  std::string first;
  for (int i = 0; i < 64; ++i) first += "01";
  EXPECT_EQ(fw->Slices[0], first);
  EXPECT_EQ(fw->Slices[2], "ab0c" + std::string(124, 'f'));
  EXPECT_TRUE(fw->Data.empty());
  EXPECT_EQ(fw->Checksum, "sum");

  // An exact multiple gets no extra frame. Image bytes of 0xFF look just like padding in the text,
  // so TotalSize is what tells the two apart.
  auto even = NewSliceFirmware(64, "S", "v", "", std::string(128, '\xFF'));
  ASSERT_EQ(even->SliceCount, 2);
  EXPECT_EQ(even->Slices[1], std::string(128, 'f'));
  EXPECT_EQ(even->TotalSize, 128);

  auto empty = NewSliceFirmware(64, "S", "v", "", "");
  EXPECT_EQ(empty->SliceCount, 0);
  EXPECT_TRUE(empty->Slices.empty());
  EXPECT_EQ(empty->TotalSize, 0);
}

// The tests change the fixture's devices, node types and errors after up_ is built, and the later
// calls see those changes.
class UpgradeSelectionTest : public UpgradeFixture {
 protected:
  FirmwareUpgrades up_{Env()};
};

TEST_F(UpgradeSelectionTest, DevicesOfARun) {
  auto none = up_.QueryUpgradeDevices(ctx_, NodeType::kDirect,
                                      DeviceType::kAnchor, "S", "v2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::kOperationFailed);
  EXPECT_EQ(none.error().message, kNoDeviceToUpgrade);

  Online("a1", DeviceType::kAnchor, "S", "v1");
  Online("a2", DeviceType::kAnchor, "S", "v2");  // already there
  Online("a3", DeviceType::kAnchor, "S", "v1");
  // a1 has no entry here and still counts as direct, so a3 is the one the filter drops.
  node_types_["a3"] = NodeType::kIndirect;
  auto direct = up_.QueryUpgradeDevices(ctx_, NodeType::kDirect,
                                        DeviceType::kAnchor, "S", "v2");
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0].Uid, "a1");
  // The same query for an indirect run skips the filter and returns a1 as well as a3.
  auto any = up_.QueryUpgradeDevices(ctx_, NodeType::kIndirect,
                                     DeviceType::kAnchor, "S", "v2");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->size(), 2u);

  // Devices still need the upgrade but none is direct now, which must give a different message
  // from the empty query above.
  node_types_["a1"] = NodeType::kIndirect;
  auto relayed = up_.QueryUpgradeDevices(ctx_, NodeType::kDirect,
                                         DeviceType::kAnchor, "S", "v2");
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().code, Code::kOperationFailed);
  EXPECT_EQ(relayed.error().message, kNoDirectDevice);

  // The query's error keeps its own code instead of becoming an internal error.
  query_error_ = Error(Code::kDbOperationError, "db");
  auto failed = up_.QueryUpgradeDevices(ctx_, NodeType::kDirect,
                                        DeviceType::kAnchor, "S", "v2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::kDbOperationError);
}

TEST_F(UpgradeSelectionTest, GatewaysOfARun) {
  auto none = up_.QueryIndirectDeviceUpgradeGateway(ctx_, DeviceType::kGateway);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::kOperationFailed);
  EXPECT_EQ(none.error().message, kNoGatewayOnline);
  Online("g1", DeviceType::kGateway, "G", "1");
  auto one = up_.QueryIndirectDeviceUpgradeGateway(ctx_, DeviceType::kGateway);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"g1"});
}

TEST_F(UpgradeSelectionTest, ProgressAnswers) {
  model::LoadDeviceFirmwareProgressOutput out;
  // A stale value in the caller's struct shows that the call overwrites the count even when
  // nothing is stored.
  out.TotalCount = 9;
  ASSERT_TRUE(up_.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
  EXPECT_FALSE(out.Upgrading);
  EXPECT_EQ(out.Series, "");
  EXPECT_EQ(out.Version, "");
  EXPECT_EQ(out.DeviceType, DeviceType::kNone);
  EXPECT_EQ(out.Progress, 0);
  EXPECT_EQ(out.WriteProgress, 0);
  EXPECT_EQ(out.TotalCount, 0);
  EXPECT_EQ(out.SucceedCount, 0);
  auto status = up_.LoadUpgradeStatus(ctx_, {DeviceType::kAnchor, "S"});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Upgrading);

  // The write progress is the mean over all three reports, (100 + 100 + 40) / 3 = 80. a2 is at 100
  // without the check flag, so a1 alone counts as succeeded.
  Report(up_, "a1", DeviceType::kAnchor, "S", 100, kFlagCheckOk);
  Report(up_, "a2", DeviceType::kAnchor, "S", 100, 0);
  Report(up_, "a3", DeviceType::kAnchor, "S", 40, kFlagCanWrite);
  ASSERT_TRUE(
      up_.UpdateUpgradeProgress(ctx_, {DeviceType::kAnchor, "S", "a1", 100}));
  ASSERT_TRUE(
      up_.UpdateUpgradeProgress(ctx_, {DeviceType::kAnchor, "S", "a2", 50}));
  ASSERT_TRUE(
      up_.UpdateUpgradeProgress(ctx_, {DeviceType::kAnchor, "S", "a2", 51}));
  ASSERT_TRUE(up_.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out));
  EXPECT_EQ(out.TotalCount, 3);
  EXPECT_EQ(out.SucceedCount, 1);
  EXPECT_EQ(out.WriteProgress, 80);
  EXPECT_EQ(out.Progress, 75);  // (100 + 51) / 2, the later write replaced

  // Unknown uids are left out of the result without an error, and a2 is absent because it was not
  // asked for.
  auto entries =
      up_.LoadWriteProgress(ctx_, DeviceType::kAnchor, "S", {"a3", "zz", "a1"});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("a3").progress, 40);
  EXPECT_EQ(entries->at("a3").flag, kFlagCanWrite);
  EXPECT_EQ(entries->at("a1").flag, kFlagCheckOk);

  // All four flags are set together with a small progress value, to show that the flags come back
  // whole and unmixed with the 7.
  Report(up_, "a4", DeviceType::kAnchor, "S", 7,
         kFlagCanCheck | kFlagCanWrite | kFlagCheckOk | kFlagEntered);
  entries = up_.LoadWriteProgress(ctx_, DeviceType::kAnchor, "S", {"a4"});
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at("a4").flag, 0xF0000);
}

// The store is swapped before FirmwareUpgrades is built from Env(), so its calls go through the
// wrapper that can fail.
TEST_F(UpgradeFixture, ProgressStoreErrors) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  cache_ = cache::Cache(store);
  FirmwareUpgrades up(Env());
  // The lock's presence is what makes the series count as upgrading.
  ASSERT_TRUE(cache_->SetIfNotExist(ctx_,
                                    UpgradeLockKey(DeviceType::kAnchor, "S"),
                                    Var(1), std::chrono::seconds(5)));
  // Reading the lock still works and just the hash read fails, so the output is already partly
  // filled when the error returns.
  store->Fail({"HGetAll"});
  model::LoadDeviceFirmwareProgressOutput out;
  auto r = up.LoadProgress(ctx_, {DeviceType::kAnchor, "S"}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  EXPECT_TRUE(out.Upgrading);  // read before the failure
  auto st = up.LoadUpgradeStatus(ctx_, {DeviceType::kAnchor, "S"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInternalError);
  store->Fail({"HSet"});
  auto w = up.UpdateUpgradeProgress(ctx_, {DeviceType::kAnchor, "S", "a", 1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "store down");
}

// The task group of a gateway run: the stop check raises the run's flag,
// the transfers end on it, then the done function runs and the group is
// left.
TEST_F(UpgradeFixture, TaskGroupStopsTheRunWhenTheCheckSaysSo) {
  FirmwareUpgrades up(Env(testing::AdvancingSleeper(clock_)));
  RunHandle run{std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
  std::vector<std::thread> transfers;
  // The check and the done function run in tasks off the test's thread, hence the atomics.
  std::atomic<int> checks{0};
  std::atomic<bool> done{false};
  up.IndirectDeviceUpgradeProcessor(
      ctx_, run,
      [&](std::shared_ptr<WaitGroup> inner) {
        for (int i = 0; i < 2; ++i) {
          // Added on the calling thread, before start returns, so the waiter cannot find the inner
          // group empty.
          inner->Add();
          transfers.emplace_back([this, inner, stop = run.stop] {
            // A wait that times out is repeated, so nothing but the raised flag ends a transfer.
            while (!stop->WaitFor(clock_, std::chrono::hours(1))) {
            }
            inner->Done();
          });
        }
      },
      [&] { done = true; }, [&] { return ++checks == 2; });
  // The waiter leaves the group after the done function has returned, so done can be read once
  // this wait ends.
  run.group->Wait();
  for (auto& t : transfers) t.join();
  EXPECT_TRUE(run.stop->Raised());
  EXPECT_TRUE(done);
  // The first check says no and the second says yes; after that the task stops asking, so the
  // count stays at 2.
  EXPECT_EQ(checks.load(), 2);

  // Without a stop check only the waiter counts in the run.
  RunHandle plain{std::make_shared<StopFlag>(), std::make_shared<WaitGroup>()};
  // Start adds no task, so the inner wait returns at once, and the null done function is skipped.
  up.IndirectDeviceUpgradeProcessor(
      ctx_, plain, [](std::shared_ptr<WaitGroup>) {}, nullptr, nullptr);
  plain.group->Wait();
  EXPECT_FALSE(plain.stop->Raised());
  up.WaitIdle();
}

}  // namespace
}  // namespace vek::iot::device
