// The upgrade runs as the device service offers them, over the registry
// and the firmware store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/iot/logic/device/testing_device.h"
#include "internal/iot/logic/device/testing_invoke.h"

namespace vek::iot::device {
namespace {

class ImageClient final : public FirmwareClient {
 public:
  Result<FirmwareListAnswer> List(const Context&, DeviceType,
                                  const std::vector<std::string>&) override {
    return FirmwareListAnswer{};
  }
  Result<FirmwareImage> Image(const Context&, DeviceType, const std::string&,
                              const std::string&) override {
    return FirmwareImage{std::string(130, 'x'), "sum"};
  }
};

class UpgradeServiceTest : public testing::DeviceServiceTest {
 protected:
  void SetUp() override {
    RdbmsTest::SetUp();
    firmware_client_ = std::make_shared<ImageClient>();
    upgrade_sleep_ = [this](std::chrono::milliseconds d, StopFlag* stop) {
      if (stop && stop->Raised()) return true;
      clock_.Advance(d);
      return stop && stop->Raised();
    };
    Restart();
  }
  void OnlineAnchor(const std::string& uid, const std::string& version) {
    ASSERT_TRUE(Register(uid, DeviceType::kAnchor));
    Exec(
        "UPDATE iot_device SET online = 1, online_time = ?, series = 'S', "
        "version = ? WHERE uid = ?",
        {start_ + 1, version, uid});
  }
  int Prepares() {
    std::lock_guard lock(sent_mu_);
    return static_cast<int>(
        std::count_if(sent_.begin(), sent_.end(), [](const SentCall& c) {
          return c.messages.front().Name == "PrepareUpgrade";
        }));
  }
  model::UpgradeDeviceFirmwareInput Anchors() {
    model::UpgradeDeviceFirmwareInput in;
    in.DeviceType = DeviceType::kAnchor;
    in.Series = "S";
    in.Version = "v2";
    in.Count = 1;
    return in;
  }
};

TEST_F(UpgradeServiceTest, WithoutAFirmwareStoreTheRunsAreNotBuilt) {
  firmware_client_ = nullptr;
  Restart();
  auto st = device_->UpgradeFirmware(ctx_, Anchors());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kNotImplemented);
}

TEST_F(UpgradeServiceTest, DirectRunOverTheRegistry) {
  auto none = device_->UpgradeFirmware(ctx_, Anchors());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoDeviceToUpgrade);
  clock_.Advance(std::chrono::milliseconds(5001));

  OnlineAnchor("a1", "v1");
  OnlineAnchor("a2", "v2");  // already there
  ASSERT_TRUE(device_->UpgradeFirmware(ctx_, Anchors()));
  // Nothing answers the prepares: five of them to a1 only.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Prepares() < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Prepares(), 5);
  for (const SentCall& c : TakeSent()) {
    EXPECT_EQ(c.uid, "a1");
    EXPECT_EQ(c.node_type, NodeType::kDirect);
  }

  model::UpdateDeviceFirmwareWriteProgressInput w;
  w.Uid = "a1";
  w.DeviceType = DeviceType::kAnchor;
  w.Series = "S";
  w.Progress = 100;
  w.CheckOk = true;
  ASSERT_TRUE(device_->UpdateWriteProgress(ctx_, w));
  ASSERT_TRUE(device_->UpdateUpgradeProgress(
      ctx_, {DeviceType::kAnchor, "S", "a1", 60}));
  auto progress = device_->LoadProgress(ctx_, {DeviceType::kAnchor, "S"});
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Version, "v2");
  EXPECT_EQ(progress->Progress, 60);
  EXPECT_EQ(progress->SucceedCount, 1);
  auto status = device_->LoadUpgradeStatus(ctx_, {DeviceType::kAnchor, "S"});
  ASSERT_TRUE(status);
  // Nothing answered the prepares, so the run may have ended and its lock
  // expired on the shared fake clock by now: then no upgrade is reported.
  if (status->Upgrading) {
    EXPECT_EQ(status->Version, "v2");
  }
}

// The anchor path through the software gateway as the device service runs
// it: over the registry, the real sender (recording dispatchers in place of
// the encoders), service invocation and the service's callback registries.
class SoftGatewayServiceTest : public testing::InvokeTestBase {
 protected:
  void SetUp() override {
    InvokeTestBase::SetUp();
    DeviceDeps deps = NewDeviceDeps(*cache_, clock_, service_rdbms_,
                                    [](std::function<void()> f) { f(); });
    deps.callbacks = &callbacks_;
    deps.firmware = std::make_shared<FirmwareStore>(
        service_rdbms_, *cache_, std::make_shared<ImageClient>(),
        [] { return false; }, [](std::function<void()> f) { f(); });
    deps.upgrade_sleep = [this](std::chrono::milliseconds d, StopFlag* stop) {
      if (stop && stop->Raised()) return true;
      clock_.Advance(d);
      return stop && stop->Raised();
    };
    device_override_.reset();
    device_ = std::make_shared<sDevice>(std::move(deps));
    device_override_.emplace(device_);
  }
  void Anchor(const std::string& uid, const std::string& version) {
    Device(uid, DeviceType::kAnchor, true);
    Exec("UPDATE iot_device SET series = 'S', version = ? WHERE uid = ?",
         {version, uid});
  }
};

TEST_F(SoftGatewayServiceTest, AnchorsThroughTheSoftwareGateway) {
  Device("gw", DeviceType::kSoftGateway, true);
  Anchor("a1", "v1");
  Anchor("a2", "v2");
  // The gateway takes the image; a1 acknowledges the upgrade request,
  // reports its progress as the gateway's status does, and runs the target
  // after its second request.
  std::atomic<int> asks{0};
  OnSend([&](const std::string& to) {
    const testing::SentPacket last = Sent().back();
    const std::string name = last.packet["messages"][0]["name"];
    if (to != "a1" || name != "UpgradeAnchorFirmware") return;
    callbacks_.ProcessAck(ctx_, "a1", "UpgradeAnchorFirmwareAck");
    callbacks_.ProcessEvent(
        ctx_, "a1", "AnchorWriteProgress",
        {{"series", "S"}, {"progress", 100}, {"checkOk", true}});
    if (++asks == 2) {
      Exec("UPDATE iot_device SET version = 'v2' WHERE uid = 'a1'", {});
    }
  });
  model::UpgradeDeviceFirmwareInput in;
  in.DeviceType = DeviceType::kAnchor;
  in.NodeType = NodeType::kIndirect;
  in.Series = "S";
  in.Version = "v2";
  ASSERT_TRUE(device_->UpgradeFirmware(ctx_, in));
  // Once a1 runs the target the task ends at its next round.
  device_->upgrades()->WaitIdle();
  EXPECT_FALSE(callbacks_.RemoveCallback("基站_S").second);

  std::vector<std::string> to_gateway, to_a1;
  for (const testing::SentPacket& p : Sent()) {
    const Json& m = p.packet.at("messages").at(0);
    if (p.uid == "gw") {
      to_gateway.push_back(m.at("name"));
      // As a plain byte vector: against one, C++20 finds the binary
      // value's own == and the vector's equally good.
      const std::vector<std::uint8_t>& bytes =
          m.at("data").at("data").get_binary();
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(130, 'x'));
      EXPECT_EQ(m.at("data").at("checksum"), "sum");
    } else {
      EXPECT_EQ(p.uid, "a1");
      to_a1.push_back(m.at("name"));
    }
  }
  EXPECT_EQ(to_gateway, std::vector<std::string>{"WriteAnchorFirmware"});
  // Asked twice: its progress 100 held it off for 1000 s.
  EXPECT_EQ(to_a1, (std::vector<std::string>{
                       "ReadDeviceInfo", "UpgradeAnchorFirmware",
                       "ReadDeviceInfo", "UpgradeAnchorFirmware"}));
  auto progress = device_->LoadProgress(ctx_, {DeviceType::kAnchor, "S"});
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->Progress, 100);
  EXPECT_EQ(progress->SucceedCount, 1);
}

}  // namespace
}  // namespace vek::iot::device
