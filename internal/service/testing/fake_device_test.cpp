/*
 * Checks the scripted device fake through the service registry and under concurrent calls. The
 * first test builds up one call history step by step, and its closing checks depend on the exact
 * order and number of the calls before them. The second calls one operation from several threads
 * and counts what was recorded.
 */
#include "internal/service/testing/fake_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/service/services.h"

namespace vek::testing {
namespace {

TEST(FakeDeviceTest, AnswersTheScriptRecordsAndDefaultsTo58) {
  auto fake = std::make_shared<FakeDevice>();
  // Puts the fake behind service::Device(), so the calls below take the same route as production
  // callers.
  service::ScopedOverride<IDevice> override_device(fake);
  fake->OnLoadDeviceNodeType(
      [](const iot::model::LoadDeviceNodeTypeInput& in)
          -> Result<iot::model::LoadDeviceNodeTypeOutput> {
        if (in.Uid == "bad") return Error(Code::kDbOperationError);
        return iot::model::LoadDeviceNodeTypeOutput{NodeType::kIndirect};
      });
  // A script may call the fake again.
  fake->OnRegisterDevice([&](const iot::model::RegisterDeviceInput& in) {
    // The capture is by reference because the fake stores this function; a captured shared_ptr
    // copy would make the fake own itself and never be freed.
    return fake->UpdateOnline(Context(), {in.Uid, true, 1});
  });
  Context ctx;
  auto r = service::Device().LoadDeviceNodeType(ctx, {"u1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NodeType, NodeType::kIndirect);
  auto bad = service::Device().LoadDeviceNodeType(ctx, {"bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kDbOperationError);

  Status reg =
      service::Device().RegisterDevice(ctx, {{DeviceType::kTag, ""}, "t"});
  ASSERT_FALSE(reg);  // UpdateOnline is not scripted
  // The code comes from the nested UpdateOnline call, whose status the RegisterDevice script
  // passes on.
  EXPECT_EQ(reg.error().code, Code::kNotImplemented);

  iot::model::AsyncBatchInvokeDeviceServiceOutput out;
  // No script is set yet, so DeviceBase answers, but the call is still recorded and counts in the
  // history below.
  EXPECT_EQ(service::Device()
                .AsyncBatchInvokeService(ctx, {{"a"}, "Find", {}}, out)
                .error()
                .code,
            Code::kNotImplemented);
  fake->OnAsyncBatchInvokeService(
      [](const auto& in,
         iot::model::AsyncBatchInvokeDeviceServiceOutput& o) -> Status {
        // The output is filled before the error is returned, to show that a failing status does
        // not discard it.
        o.ReqIds[in.Uids[0]] = in.Name + "Ack";
        return Error(Code::kOperationFailed);
      });
  Status batch = service::Device().AsyncBatchInvokeService(
      ctx, {{"a", "b"}, "Find", {}}, out);
  EXPECT_EQ(batch.error().code, Code::kOperationFailed);
  EXPECT_EQ(out.ReqIds.at("a"), "FindAck");  // with the error

  fake->OnLoad([](const auto& in, iot::model::LoadOutput& o) -> Status {
    o.Record.emplace().Uid = in.Uid;
    return Error(Code::kDbOperationError);
  });
  iot::model::LoadOutput detail;
  Status loaded = service::Device().Load(ctx, {"a"}, detail);
  EXPECT_EQ(loaded.error().code, Code::kDbOperationError);
  ASSERT_TRUE(detail.Record);  // the partial record with the error
  EXPECT_EQ(detail.Record->Uid, "a");

  // RegisterDevice stands before UpdateOnline because a call is recorded before its script runs.
  // AsyncBatchInvokeService appears twice, once unscripted and once scripted.
  EXPECT_EQ(fake->Calls(),
            (std::vector<std::string>{"LoadDeviceNodeType",
                                      "LoadDeviceNodeType", "RegisterDevice",
                                      "UpdateOnline", "AsyncBatchInvokeService",
                                      "AsyncBatchInvokeService", "Load"}));
  ASSERT_EQ(fake->LoadDeviceNodeTypeCalls().size(), 2u);
  EXPECT_EQ(fake->LoadDeviceNodeTypeCalls()[1].Uid, "bad");
  EXPECT_EQ(fake->RegisterDeviceCalls()[0].DeviceModel.Type, DeviceType::kTag);
  // Index 1 is the scripted call with uids a and b; index 0 is the earlier one with a single uid.
  EXPECT_EQ(fake->AsyncBatchInvokeServiceCalls()[1].Uids.size(), 2u);
}

// Invariant: every call from every thread is recorded exactly once.
TEST(FakeDeviceTest, ConcurrentCallsAreAllRecorded) {
  FakeDevice fake;
  fake.OnHeartbeat(
      [](const iot::model::HeartbeatInput&) { return OkStatus(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fake, t] {
      for (int i = 0; i < 100; ++i) {
        (void)fake.Heartbeat(Context(), {std::to_string(t), {}, {}});
      }
    });
  }
  // Joined before the counts are read, so no call is still being recorded.
  for (auto& th : threads) th.join();
  // 4 threads with 100 calls each give 400, both in the operation's own list and in the shared
  // one.
  EXPECT_EQ(fake.HeartbeatCalls().size(), 400u);
  EXPECT_EQ(fake.Calls().size(), 400u);
}

}  // namespace
}  // namespace vek::testing
