// The process's intake maps lose a device when the registry's
// deleted-device callbacks report it.
#include "internal/iot/protocol/kx/forget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/core/clock.h"
#include "internal/iot/protocol/kx/mqtt/ccp_trx/ccp_trx.h"
#include "internal/iot/protocol/kx/mqtt/diag_trx_cnt/diag_trx_cnt.h"
#include "internal/iot/protocol/kx/mqtt/intake/intake.h"
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"
#include "messages/gateway_msg.pb.h"
#include "utility/device/uid.h"

namespace vek::iot::kx {
namespace {

// The process's maps outlive each test: every test uses ids of its own.
constexpr uint64_t kDeleted = 0x0000a1a2a3a4a5a6ull;
constexpr uint64_t kKept = 0x0000b1b2b3b4b5b6ull;
constexpr int64_t kNowMs = 1'700'000'000'000;

const Json kFirst = Json::array({intake::RestartStatistic(0)});

TEST(ForgetTest, ADeletedDeviceStartsAfreshInTheStatistics) {
  const Context ctx;
  handler::Callbacks callbacks;
  RegisterForget(ctx, callbacks);
  const std::string deleted = utility::BuildUid(kDeleted);
  const std::string kept = utility::BuildUid(kKept);

  const struct {
    const char* what;
    std::function<Json(const std::string&, uint32_t)> next;
  } maps[] = {
      {"tag positions",
       [](const std::string& uid, uint32_t seq) {
         return tag_pos::ProcessIntakes()
             .IntakeOf(utility::ParseUid(uid))
             .ProcessTagStatistic(uid, seq, kNowMs);
       }},
      {"anchor CCP counts",
       [](const std::string& uid, uint32_t cnt) {
         return ccp_trx::ProcessStatistics().ProcessAnchorStatistic(uid, cnt,
                                                                    kNowMs);
       }},
  };
  for (const auto& m : maps) {
    SCOPED_TRACE(m.what);
    ASSERT_EQ(m.next(deleted, 10), kFirst);
    ASSERT_EQ(m.next(kept, 10), kFirst);
    callbacks.ProcessDeviceDeleted(ctx, deleted);
    // A repeated number is nothing for a known sender, the first of a new one.
    EXPECT_EQ(m.next(deleted, 10), kFirst);
    EXPECT_EQ(m.next(kept, 10), Json::array());
    callbacks.ProcessDeviceDeleted(ctx, "location");  // no such record
    EXPECT_EQ(m.next(kept, 10), Json::array());
  }
}

TEST(ForgetTest, ADeletedAnchorsInterferenceWindowOpens) {
  const Context ctx;
  handler::Callbacks callbacks;
  RegisterForget(ctx, callbacks);
  FakeClock clock(kNowMs);
  std::vector<std::string> reported;  // uids handed over
  const intake::HandOver out = [&](const Context&, Json packet) {
    reported.push_back(packet["uid"].get<std::string>());
  };
  auto report = [&](uint64_t id) {
    ::gateway::DiagTrxCntMsg msg;
    msg.set_id(id);
    msg.set_tx(1);
    ASSERT_TRUE(diag_trx_cnt::ProcessThrottle().ProcessMsg(
        ctx, msg.SerializeAsString(), clock, out));
  };
  const std::string deleted = utility::BuildUid(kDeleted);
  const std::string kept = utility::BuildUid(kKept);
  report(kDeleted);
  report(kKept);
  clock.Advance(std::chrono::seconds(1));
  callbacks.ProcessDeviceDeleted(ctx, deleted);
  callbacks.ProcessDeviceDeleted(ctx, "gateway");  // not an id: no change
  report(kDeleted);
  report(kKept);  // still inside its 10 s
  EXPECT_EQ(reported, (std::vector<std::string>{deleted, kept, deleted}));
}

}  // namespace
}  // namespace vek::iot::kx
