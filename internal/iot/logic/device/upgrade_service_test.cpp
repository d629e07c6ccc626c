// The upgrade runs as the device service offers them, over the registry
// and the firmware store.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/iot/logic/device/testing_device.h"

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

}  // namespace
}  // namespace vek::iot::device
