// The radio key rollout on a fake clock: the lock, the device check, the
// cycles (captured by a fake device service) and their end.
#include "internal/iot/logic/device/encrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/adapter_memory.h"
#include "common/cache/cache.h"
#include "common/testing/task_driver.h"
#include "internal/iot/logic/device/testing_store.h"
#include "internal/service/testing/fake_device.h"

namespace vek::iot::device {
namespace {

using ::vek::testing::FakeDevice;
using ::vek::testing::TaskDriver;

model::Device Online(const std::string& uid) {
  model::Device d;
  d.Uid = uid;
  d.Online = true;
  return d;
}

// The cache and the task driver run on the same fake clock, so the lock's expiry and the pauses
// between cycles advance together. `rollout_` is declared last because it is built from the other
// members and must be destroyed before them. Multicast fails by default, so a test that multicasts
// also shows that send errors are ignored.
class EncryptTest : public ::testing::Test {
 protected:
  EncryptTest()
      : cache_(cache::AdapterMemory::Create(clock_, false)),
        driver_(clock_),
        rollout_(
            EncryptDeps{cache_, clock_, device_, callbacks_, driver_.After()}) {
    // Of the named uids, those not beginning with "off" are online.
    device_.OnSearch([](const model::SearchDevicesInput& in) {
      model::SearchDevicesOutput out;
      for (const std::string& uid : in.Uids) {
        // A missing record is how the fake reports an offline device; the rollout notices it by
        // the lower count.
        if (!uid.starts_with("off")) out.Records.push_back(Online(uid));
      }
      return Result<model::SearchDevicesOutput>(out);
    });
    device_.OnMulticastDeviceService(
        [](const model::MulticastDeviceServiceInput&) {
          return Error(Code::kInvalidOperation, "gateway not exist");
        });
  }

  // A cycle makes exactly one of these two calls, so their sum is the number of cycles sent.
  size_t Cycles() {
    return device_.AsyncBatchInvokeServiceCalls().size() +
           device_.MulticastDeviceServiceCalls().size();
  }
  bool Doing() {
    EncryptStatus out;
    auto s = rollout_.Read(ctx_, out);
    EXPECT_TRUE(s) << s.error().ToString();
    return s && out.Doing;
  }
  EncryptStatus Read() {
    EncryptStatus out;
    auto s = rollout_.Read(ctx_, out);
    EXPECT_TRUE(s) << s.error().ToString();
    return out;
  }

  Context ctx_;
  FakeClock clock_;
  cache::Cache cache_;
  FakeDevice device_;
  handler::Callbacks callbacks_;
  TaskDriver driver_;
  EncryptRollout rollout_;
};

// Covers both sides of the 32-byte limit: 10 + 22 and 3 + 29 bytes are filled up, while 32 and 40
// bytes stay as they are. The empty key is the one case where `pad_empty` changes the result.
TEST(EncryptKeyTest, PaddedTo32Bytes) {
  const struct {
    std::string key;
    bool pad_empty;
    std::string out;
  } cases[] = {
      {"0123456789", true, "0123456789" + std::string(22, '0')},
      {"abc", false, "abc" + std::string(29, '0')},
      {"", true, std::string(32, '0')},
      {"", false, ""},
      {std::string(32, 'k'), true, std::string(32, 'k')},
      {std::string(40, 'k'), true, std::string(40, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PadEncryptKey(c.key, c.pad_empty), c.out);
  }
}

// Follows one rollout from start to stop: the search it makes, the replaced callback, the refused
// second start, the cycles and the cleanup.
TEST_F(EncryptTest, NamedDevicesGetTheMessageEverySecondUntilStopped) {
  std::atomic<int> old_callback{0};
  // Registered before the start under the rollout's own name, so the event sent below would raise
  // the counter if the start had not replaced it.
  callbacks_.RegisterCallback(
      ctx_, kEncryptCallback,
      [&](const Context&, const Json&) { ++old_callback; });
  ASSERT_TRUE(rollout_.Start(ctx_, {"0123456789", "", {"a1", "b2"}, false}));
  EXPECT_EQ(device_.SearchCalls().size(), 1u);
  EXPECT_EQ(device_.SearchCalls()[0].Online, std::optional<bool>(true));
  EXPECT_EQ(device_.SearchCalls()[0].page_size, 0);
  callbacks_.ProcessEvent(ctx_, "a1", "Pos", Json::object());
  EXPECT_EQ(old_callback, 0);  // replaced

  // Names no devices, so the lock is the only thing that can refuse it.
  auto second = rollout_.Start(ctx_, {"k", "n", {}, false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kOperationFailed);
  EXPECT_EQ(second.error().message, kEncryptingInProgress);

  EXPECT_EQ(Cycles(), 0u);  // the first cycle waits a second
  // Exactly one cycle per tick. Five of them pass the lock's 3 s, so the later ones happen only
  // because each cycle renews it.
  for (size_t k = 1; k <= 5; ++k) {
    driver_.Tick();
    ASSERT_EQ(Cycles(), k);
  }
  const auto calls = device_.AsyncBatchInvokeServiceCalls();
  for (const auto& c : calls) {
    EXPECT_EQ(c.Uids, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(c.Name, "UwbEncryptReq");
    // The old key is filled up with 22 zeros, while the empty new key goes out empty.
    EXPECT_EQ(c.Data, Json({{"oldKey", "0123456789" + std::string(22, '0')},
                            {"newKey", ""}}));
  }
  EXPECT_TRUE(Doing());

  ASSERT_TRUE(rollout_.Stop(ctx_));
  EXPECT_FALSE(Doing());
  // Stop cancels nothing; this tick wakes the waiting cycle, which finds the lock gone. Hence the
  // count stays at 5 and no task is left.
  driver_.Tick();
  EXPECT_EQ(Cycles(), 5u);
  EXPECT_EQ(driver_.Running(), 0);
  // Nothing is left to remove, because the last cycle already took the callback away.
  EXPECT_FALSE(callbacks_.RemoveCallback(kEncryptCallback).second);
}

// With no uids the search is skipped and the multicast path is taken. Each call fails with
// "gateway not exist", yet four ticks still give four calls.
TEST_F(EncryptTest, EmptyListMulticastsThroughTheGatewaysDespiteErrors) {
  const std::string key40(40, 'x');
  ASSERT_TRUE(rollout_.Start(ctx_, {"", key40, {}, true}));
  EXPECT_TRUE(device_.SearchCalls().empty());
  for (int k = 0; k < 4; ++k) driver_.Tick();  // longer than the lock's 3 s
  const auto calls = device_.MulticastDeviceServiceCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.GatewayDeviceType, DeviceType::kGateway);
    EXPECT_TRUE(c.GatewayUids.empty());
    EXPECT_EQ(c.GroupType, DeviceType::kNone);
    EXPECT_EQ(c.GroupId, "");
    EXPECT_EQ(c.Name, "UwbEncryptReq");
    // The empty old key becomes 32 zeros, and the 40-byte new key is neither cut nor padded.
    EXPECT_EQ(c.Data,
              Json({{"oldKey", std::string(32, '0')}, {"newKey", key40}}));
  }
  EXPECT_TRUE(device_.AsyncBatchInvokeServiceCalls().empty());
  EXPECT_TRUE(Doing());
  EXPECT_TRUE(Read().Devices.empty());  // "deviceUids" is not a device
}

// Two ways to get fewer records than uids: a1 with the offline off9, and a1 named twice. Both give
// 1 record against 2.
TEST_F(EncryptTest, OfflineDeviceRefusesAndTheLockExpires) {
  const struct {
    std::vector<std::string> uids;
  } cases[] = {{{"a1", "off9"}}, {{"a1", "a1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uids.size());
    if (c.uids[1] == "a1") {
      // A repeated uid is found once.
      device_.OnSearch([](const model::SearchDevicesInput&) {
        model::SearchDevicesOutput out;
        out.Records = {Online("a1")};
        return Result<model::SearchDevicesOutput>(out);
      });
    }
    auto st = rollout_.Start(ctx_, {"o", "n", c.uids, false});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kInvalidParameter);
    EXPECT_EQ(st.error().message, kPartDeviceNotOnline);
    // One second after the refusal the 3 s lock is still there, so even a start without uids is
    // turned away.
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(rollout_.Start(ctx_, {"o", "n", {}, false}).error().message,
              kEncryptingInProgress);
    // 1000 + 2001 ms is 3001 ms, just past the expiry. The failed start queued no cycle, so
    // nothing has renewed the lock.
    clock_.Advance(std::chrono::milliseconds(2001));
    EXPECT_FALSE(Doing());
    EXPECT_EQ(driver_.Running(), 0);
  }
  // The handler that returns a single a1 is still installed, and one record for one uid passes the
  // check. The running task is the queued first cycle.
  ASSERT_TRUE(rollout_.Start(ctx_, {"o", "n", {"a1"}, false}));
  EXPECT_EQ(driver_.Running(), 1);
}

// A failing search keeps its own error code instead of turning into the "not online" refusal, and
// the lock taken before it stays behind.
TEST_F(EncryptTest, SearchErrorIsReturnedAsItIs) {
  device_.OnSearch([](const model::SearchDevicesInput&) {
    return Result<model::SearchDevicesOutput>(
        Error(Code::kDbOperationError, "", "disk"));
  });
  auto st = rollout_.Start(ctx_, {"o", "n", {"a1"}, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kDbOperationError);
  EXPECT_TRUE(Doing());  // left to expire
}

TEST_F(EncryptTest, StatusListsTheDevicesOfTheHash) {
  ASSERT_TRUE(rollout_.Start(ctx_, {"o", "n", {"a1"}, false}));
  // One status is stored as a number and one as text; both must come back as integers.
  ASSERT_TRUE(cache_->HSet(ctx_, kEncryptStatusKey,
                           {{"a1", Var(1)}, {"b2", Var("2")}}));
  EncryptStatus s = Read();
  EXPECT_TRUE(s.Doing);
  ASSERT_EQ(s.Devices.size(), 2u);
  // Collected into a map so that the check does not depend on the order of the hash's fields.
  std::map<std::string, int64_t> got;
  for (const auto& d : s.Devices) {
    EXPECT_EQ(d.Name, "");
    got[d.Uid] = d.Status;
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a1", 1}, {"b2", 2}}));

  // A new start empties the hash.
  ASSERT_TRUE(rollout_.Stop(ctx_));
  // Lets the waiting cycle of the first rollout see the missing lock and end before the next start
  // sets the lock again.
  driver_.Tick();
  ASSERT_TRUE(rollout_.Start(ctx_, {"o", "n", {}, false}));
  EXPECT_TRUE(Read().Devices.empty());
}

// Only the hash read is made to fail, so the lock read before it succeeds and `Doing` is already
// true when the error returns. It needs a rollout of its own because the fixture's cache cannot
// fail on demand.
TEST_F(EncryptTest, AFailedReadOfTheHashStillTellsWhetherARolloutRuns) {
  auto store = std::make_shared<testing::RecordingStore>(
      cache::AdapterMemory::Create(clock_, false));
  EncryptRollout rollout(EncryptDeps{cache::Cache(store), clock_, device_,
                                     callbacks_, driver_.After()});
  ASSERT_TRUE(rollout.Start(ctx_, {"o", "n", {"a1"}, false}));
  store->Fail({"HGetAll"});
  EncryptStatus out;
  Status s = rollout.Read(ctx_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  EXPECT_EQ(s.error().message, "store down");
  EXPECT_TRUE(out.Doing);
  EXPECT_TRUE(out.Devices.empty());
  // Ends the chain inside the test: the lock is removed, the store works again, and the tick lets
  // the waiting cycle find the lock gone.
  ASSERT_TRUE(rollout.Stop(ctx_));
  store->Fail({});
  driver_.Tick();
}

}  // namespace
}  // namespace vek::iot::device
