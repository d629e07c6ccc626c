/*
 * Expands the interface's own operation lists into calls, so an added operation is exercised
 * without being named here. Each expansion also records the operation's name, and the collected
 * names are checked for duplicates and counted at the end.
 */
#include "internal/iot/logic/device/device_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vek::iot::device {
namespace {

// Every operation of the interface, in its order, answers 58 on the base.
TEST(DeviceBaseTest, EveryOperationAnswersNotImplemented) {
  DeviceBase base;
  // Calling through the interface checks that virtual dispatch reaches the stubs.
  IDevice& device = base;
  Context ctx;
  std::vector<std::string> names;
// The has_value check is an ASSERT because the next line reads error(), which is meaningful only
// on a failed result.
#define VEK_IDEVICE_WALK(Op, In, Out)                 \
  {                                                   \
    SCOPED_TRACE(#Op);                                \
    names.push_back(#Op);                             \
    auto r = device.Op(ctx, model::In{});             \
    ASSERT_FALSE(r.has_value());                      \
    EXPECT_EQ(r.error().code, Code::kNotImplemented); \
  }
  VEK_IDEVICE_OPERATIONS(VEK_IDEVICE_WALK)
#undef VEK_IDEVICE_WALK

#define VEK_IDEVICE_WALK_OUT(Op, In, Out)             \
  {                                                   \
    SCOPED_TRACE(#Op);                                \
    names.push_back(#Op);                             \
    model::Out out;                                   \
    auto r = device.Op(ctx, model::In{}, out);        \
    ASSERT_FALSE(r.has_value());                      \
    EXPECT_EQ(r.error().code, Code::kNotImplemented); \
  }
  VEK_IDEVICE_OUT_OPERATIONS(VEK_IDEVICE_WALK_OUT)
#undef VEK_IDEVICE_WALK_OUT

  // An output passed in filled comes back cleared.
  model::AsyncBatchInvokeDeviceServiceOutput ids;
  ids.ReqIds["a"] = "FindAck";
  EXPECT_FALSE(device.AsyncBatchInvokeService(ctx, {}, ids));
  EXPECT_TRUE(ids.ReqIds.empty());
  model::LoadOutput detail;
  // Filled beforehand, so the check after the call proves a reset and not just a default value.
  detail.Record.emplace();
  EXPECT_FALSE(device.Load(ctx, {"a"}, detail));
  EXPECT_FALSE(detail.Record);

  // The table of the interface: 84 operations, each once.
  std::sort(names.begin(), names.end());
  // std::unique compares neighbours only, hence the sort; getting end() back means no name
  // occurred twice.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), 84u);
}

}  // namespace
}  // namespace vek::iot::device
