/*
 * Runs the encoder against a recording publisher, a fake counter and a fake product lookup, then
 * decodes what was published and compares kinds, payloads, ids and counters. The fixture installs
 * the fakes through scoped overrides, so each test starts with fresh counts and an empty record.
 * Table cases cover the payload of each name and the refusals; the other tests cover addressing,
 * service failures, the remote environment and the free Publish function.
 */
#include "internal/iot/protocol/kx/mqtt/data_user2tag/data_user2tag.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bin_to_json/string_codec.h"
#include "common/config/config.h"
#include "common/testing/log_capture.h"
#include "internal/iot/logic/device/device_base.h"
#include "internal/iot/protocol/kx/testing/metas_pack.h"
#include "internal/iot/protocol/kx/testing/recording_publisher.h"
#include "internal/service/services.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"

namespace vek::iot::kx::data_user2tag {
namespace {

using ::data_sync_msg::DeviceUserDataMsg;
using kx::testing::RecordingPublisher;

constexpr char kTag[] = "a1b2c3d4e5f6";
constexpr uint64_t kTagId = 271466977538721;  // its bytes from the lowest up
// In the same byte order these are ids 1 and 2. The fixture's lookup gives kTag1 an extension
// product and does not know kTag2.
constexpr char kTag1[] = "010000000000";
constexpr char kTag2[] = "020000000000";

// Counts per key from a chosen start; can be made to fail.
class FakeCounter : public IDeviceCnt {
 public:
  Result<IncrCntOutput> Incr(const Context&, const IncrCntInput& in) override {
    std::lock_guard lock(mu_);
    // Recorded ahead of the failure check, so Keys() also lists attempts that were answered with
    // an error.
    keys_.push_back(in.key);
    if (fail_) return *fail_;
    // start_ is used only for a key not seen before; the increment below then makes its first
    // count 4, and the next 5.
    auto [it, fresh] = counts_.try_emplace(in.key, start_);
    return IncrCntOutput{++it->second};
  }
  Result<IncrByCntOutput> IncrBy(const Context&,
                                 const IncrByCntInput&) override {
    // The encoder advances counters through Incr alone, so this override exists only to complete
    // the interface.
    return Error(Code::kNotImplemented);
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  int64_t start_ = 3;  // the first count is 4, carried as 5
  std::map<std::string, int64_t> counts_;
  std::vector<std::string> keys_;
  std::optional<Error> fail_;
};

// The parts of a downlink that the table cases compare; ids and counters are checked in
// AddressesAndCounters.
struct Sent {
  uint32_t type;
  std::string data;  // hex, upper case
};

class DataUser2TagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::AddMetasPack(); }

  // Members are built in declaration order, so publisher_ and counter_ must stay declared before
  // the scoped objects that take them.
  DataUser2TagTest()
      : config_(std::make_shared<config::MemoryAdapter>(Json::object())),
        scoped_(publisher_),
        counter_override_(counter_) {}

  Status PublishOne(const std::string& name, Json data,
                    std::vector<std::string> uids = {kTag}) {
    // The explicit array matters: Encoder::Publish answers anything but a list with success and
    // sends nothing.
    return encoder_.Publish(
        ctx_, uids, Json::array({{{"name", name}, {"data", std::move(data)}}}));
  }

  // A payload that does not decode fails the test and is left out, so the returned list can be
  // shorter than the publisher's record.
  std::vector<DeviceUserDataMsg> Messages() {
    std::vector<DeviceUserDataMsg> out;
    for (const auto& p : publisher_->Published()) {
      EXPECT_EQ(p.topic, "vek_data_user2tag");
      Result<DeviceUserDataMsg> m = Decode<DeviceUserDataMsg>(p.payload);
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
    }
    return out;
  }

  std::vector<Sent> SentPayloads() {
    std::vector<Sent> out;
    for (const auto& m : Messages()) {
      out.push_back(
          {m.type(), bin::HexEncode(std::span(reinterpret_cast<const uint8_t*>(
                                                  m.data().data()),
                                              m.data().size()),
                                    true)});
    }
    return out;
  }

  // The products the fake lookup knows, and the error it answers with.
  std::map<std::string, model::DeviceProduct> products_ = {
      {kTag, {"K7", ""}}, {kTag1, {"K7", "K71"}}};
  std::optional<Error> lookup_error_;
  std::vector<model::QueryProductInput> lookups_;
  // The lookup reads the fixture's members when it is called, so a test can set or clear
  // lookup_error_ after construction.
  Encoder encoder_{[this](const Context&, const model::QueryProductInput& in)
                       -> Result<model::QueryProductOutput> {
    // Noted before the error answer, so a failed query can be checked too.
    lookups_.push_back(in);
    if (lookup_error_) return *lookup_error_;
    model::QueryProductOutput out;
    for (const std::string& uid : in.Uids) {
      auto it = products_.find(uid);
      if (it == products_.end()) continue;
      // Records stays unset until a uid is found, which ExtentProduct must treat the same as an
      // empty map.
      if (!out.Records) out.Records.emplace();
      (*out.Records)[uid] = it->second;
    }
    return out;
  }};

  Context ctx_;
  // The empty configuration has no "env", so messages reach the publisher; the remote test lays
  // its own adapter over this one.
  config::ScopedAdapter config_;
  std::shared_ptr<RecordingPublisher> publisher_ =
      std::make_shared<RecordingPublisher>();
  ScopedPublisher scoped_;
  std::shared_ptr<FakeCounter> counter_ = std::make_shared<FakeCounter>();
  service::ScopedOverride<IDeviceCnt> counter_override_;
};

// Given two hex digits, times is a number of bytes: Repeat("AB", 65) is one byte more than a slice
// holds.
std::string Repeat(std::string_view hex, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += hex;
  return out;
}

// In the expected hex of type 6 the first byte depends on the message name: 00 for
// FormatTransmitData, 02 for ResUnixTime, 03 for CallAck, 05 for Call and 07 for SliceTransmit.
// Numbers of several bytes go lowest byte first, so the time 1700000000 (0x6553F100) appears as
// 00F15365.
TEST_F(DataUser2TagTest, PayloadsOfEachName) {
  const std::string b64_64 =
      bin::Base64Encode(bin::Bytes(64, 0xAB));  // 64 bytes of AB
  std::vector<Sent> sixteen;
  for (int i = 0; i < 16; ++i) {
    // After 07 and the byte of "cnt" comes one byte with the slice number in its high half and the
    // last slice's number in its low half. Of sixteen slices the third therefore carries 2F; of
    // the three slices of 150 bytes it carries 22.
    const uint8_t counts = static_cast<uint8_t>(i << 4 | 15);
    sixteen.push_back({6, "0700" + bin::HexEncode(std::span(&counts, 1), true) +
                              Repeat("01", 64)});
  }
  const struct {
    const char* what;
    const char* name;
    Json data;
    std::vector<std::string> uids;
    std::vector<Sent> want;
  } cases[] = {
      {"call byte of duration and modes",
       "Call",
       {{"duration", 5}, {"shakeMode", 1}, {"letMode", 0}},
       {kTag},
       {{2, "45"}}},  // 69
      {"a duration of 70 keeps its low six bits",
       "Call",
       {{"duration", 70}, {"shakeMode", 2}, {"letMode", 3}},
       {kTag},
       {{2, "86"}}},
      {"call acknowledgement", "CallAck", Json::object(), {kTag}, {{1, ""}}},
      {"cancel", "CancelCall", nullptr, {kTag}, {{3, ""}}},
      {"cancel acknowledgement", "CancelCallAck", nullptr, {kTag}, {{7, ""}}},
      {"a call to an extension product: the record, then an empty extent",
       "Call",
       {{"duration", 5}},
       {kTag1},
       {{6, "05"}, {6, ""}}},
      {"an acknowledgement to an extension product",
       "CallAck",
       nullptr,
       {kTag1},
       {{6, "03"}, {6, ""}}},
      {"a call to a target the registry does not know",
       "Call",
       {{"duration", 5}},
       {kTag2},
       {}},
      {"tag device parameters",
       "WriteTagDeviceParam",
       {{"groupIds", {1, 2}},
        {"revOpenInterval", 10},
        {"wakeupSendIntervalMs", 1},
        {"wakeupSendCount", 2},
        {"quietSleepDelay", 7},
        {"cfContinuousWave", true}},
       {kTag},
       {{4, "01020AF9"}}},  // 1, 2, 10, 249
      {"tag device parameters with nothing set",
       "WriteTagDeviceParam",
       Json::object(),
       {kTag},
       {{4, "0000"}}},
      {"read the tag device parameters",
       "ReadTagDeviceParam",
       nullptr,
       {kTag},
       {{5, ""}}},
      {"transmit data in hex",
       "TransmitData",
       {{"codec", "hex"}, {"data", "0a0B"}},
       {kTag},
       {{0, "0A0B"}}},
      {"transmit data as text",
       "TransmitData",
       {{"codec", "utf8"}, {"data", "hi"}},
       {kTag},
       {{0, "6869"}}},
      {"transmit data in base64",
       "TransmitData",
       {{"data", "AQID"}},
       {kTag},
       {{0, "010203"}}},
      {"empty transmit data",
       "TransmitData",
       {{"data", ""}},
       {kTag},
       {{0, ""}}},
      {"time answer",
       "ResUnixTime",
       {{"time", 1700000000}},
       {kTag},
       {{6, "0200F15365"}}},
      {"formatted data from hex",
       "FormatTransmitData",
       {{"codec", "hex"}, {"data", "010203"}},
       {kTag},
       {{6, "00010203"}}},
      {"formatted data from text",
       "FormatTransmitData",
       {{"codec", "utf8"}, {"data", "A"}},
       {kTag},
       {{6, "0041"}}},
      {"formatted data already in base64",
       "FormatTransmitData",
       {{"data", "AQID"}},
       {kTag},
       {{6, "00010203"}}},
      {"formatted data keeps the bytes before a fault",
       "FormatTransmitData",
       {{"codec", "hex"}, {"data", "01zz02"}},
       {kTag},
       {{6, "0001"}}},
      {"slices: 64 bytes are one",
       "SliceTransmit",
       {{"data", b64_64}},
       {kTag},
       {{6, "070000" + Repeat("AB", 64)}}},
      {"slices: 65 bytes are two, the second of one byte",
       "SliceTransmit",
       {{"codec", "hex"}, {"data", Repeat("AB", 65)}},
       {kTag},
       {{6, "070001" + Repeat("AB", 64)}, {6, "070011AB"}}},
      {"slices: 150 bytes are 64, 64 and 22",
       "SliceTransmit",
       {{"codec", "hex"}, {"data", Repeat("CD", 150)}, {"cnt", 9}},
       {kTag},
       {{6, "070902" + Repeat("CD", 64)},
        {6, "070912" + Repeat("CD", 64)},
        {6, "070922" + Repeat("CD", 22)}}},
      {"slices: no data is one empty slice",
       "SliceTransmit",
       {{"data", ""}},
       {kTag},
       {{6, "070000"}}},
      {"slices: 1024 bytes are sixteen, numbered 0 to 15",
       "SliceTransmit",
       {{"codec", "hex"}, {"data", Repeat("01", 1024)}},
       {kTag},
       sixteen},
      {"an unknown name", "Find", {{"duration", 5}}, {kTag}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one publisher, so the downlinks of the previous case have to go first.
    publisher_->Clear();
    // Unknown names and unknown targets succeed as well; what sets those cases apart is their
    // empty list of expected downlinks.
    ASSERT_TRUE(PublishOne(c.name, c.data, c.uids));
    const std::vector<Sent> got = SentPayloads();
    // An assertion and not an expectation, because the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.want[i].type) << i;
      EXPECT_EQ(got[i].data, c.want[i].data) << i;
    }
  }
}

// Sends to one target, to two, to none and to the first again, which covers both id fields and
// both kinds of counter key.
TEST_F(DataUser2TagTest, AddressesAndCounters) {
  ASSERT_TRUE(PublishOne("ReadTagDeviceParam", nullptr, {kTag}));
  ASSERT_TRUE(PublishOne("ReadTagDeviceParam", nullptr, {kTag2, kTag1}));
  ASSERT_TRUE(PublishOne("ReadTagDeviceParam", nullptr, {}));
  ASSERT_TRUE(PublishOne("ReadTagDeviceParam", nullptr, {kTag}));
  const std::vector<DeviceUserDataMsg> m = Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].id(), kTagId);
  EXPECT_EQ(m[0].ids_size(), 0);
  EXPECT_EQ(m[1].id(), 0u);
  // The ids keep the order of the uid list, here kTag2 before kTag1.
  EXPECT_EQ(std::vector<uint64_t>(m[1].ids().begin(), m[1].ids().end()),
            (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(m[2].id(), 0u);
  EXPECT_EQ(m[2].ids_size(), 0);
  for (const auto& msg : m) {
    EXPECT_EQ(msg.rx_cnt(), 0u);
    EXPECT_FALSE(msg.has_timeout_ms());
  }
  // Counts 4 and 5 of the tag, 4 and 5 of the group key.
  EXPECT_EQ(m[0].tx_cnt(), 5u);
  EXPECT_EQ(m[1].tx_cnt(), 5u);
  EXPECT_EQ(m[2].tx_cnt(), 6u);
  EXPECT_EQ(m[3].tx_cnt(), 6u);
  // The group and the empty list share key "0", so neither disturbs the count of kTag between its
  // two sends.
  EXPECT_EQ(counter_->Keys(), (std::vector<std::string>{kTag, "0", "0", kTag}));
}

// Faulty data is found before Send and uses no count, while a faulty uid is found in Finish, after
// the counter has moved. The oversized case has 1025 bytes, one more than sixteen slices of 64
// hold, and "AQI" lacks its fourth base64 character. One bad uid refuses the message for the whole
// group.
TEST_F(DataUser2TagTest, Refusals) {
  const struct {
    const char* what;
    const char* name;
    Json data;
    std::vector<std::string> uids;
    size_t counted;  // counter advances before the refusal
  } cases[] = {
      {"hex of odd length",
       "TransmitData",
       {{"codec", "hex"}, {"data", "0a0"}},
       {kTag},
       0},
      {"hex with a bad digit",
       "TransmitData",
       {{"codec", "hex"}, {"data", "0z"}},
       {kTag},
       0},
      {"base64 cut short", "TransmitData", {{"data", "AQI"}}, {kTag}, 0},
      {"more than sixteen slices",
       "SliceTransmit",
       {{"codec", "hex"}, {"data", Repeat("01", 1025)}},
       {kTag},
       0},
      {"a target that is no uid, after the counter",
       "ReadTagDeviceParam",
       nullptr,
       {"nothex"},
       1},
      {"one bad target of a group", "CallAck", nullptr, {kTag, "12"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publisher_->Clear();
    // The fake counter keeps its keys from case to case, so only the difference belongs to this
    // one.
    const size_t before = counter_->Keys().size();
    Status s = PublishOne(c.name, c.data, c.uids);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, Code::kInvalidParameter);
    EXPECT_EQ(s.error().message, "param error");
    EXPECT_TRUE(publisher_->Published().empty());
    EXPECT_EQ(counter_->Keys().size() - before, c.counted);
  }
}

// Takes the services in turn: lookup, publisher, then counter. Each error has to come back with
// its own code.
TEST_F(DataUser2TagTest, FailuresOfTheServicesAreReturned) {
  lookup_error_ = Error(Code::kInternalError, "search failed");
  Status s = PublishOne("Call", {{"duration", 1}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInternalError);
  ASSERT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(lookups_[0].Uids, std::vector<std::string>{kTag});
  // Without this the next call would stop at the lookup and never reach the publisher.
  lookup_error_.reset();

  // The extent record fails: no empty extent after it.
  publisher_->Answer(Error(Code::kOperationFailed, "broker down"));
  s = PublishOne("Call", {{"duration", 1}}, {kTag1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);
  // A call to kTag1 is due two downlinks. The recorder also keeps attempts that it answers with an
  // error, so a single entry shows that the second was not tried.
  EXPECT_EQ(publisher_->Published().size(), 1u);

  // Every slice is tried; the last result is returned.
  publisher_->Clear();
  // The publisher still answers with the error; 65 bytes make two slices, and both have to be
  // attempted.
  s = PublishOne("SliceTransmit",
                 {{"codec", "hex"}, {"data", Repeat("01", 65)}});
  EXPECT_FALSE(s);
  EXPECT_EQ(publisher_->Published().size(), 2u);

  // Messages are handled on their own; the result is that of the last one.
  publisher_->Answer(OkStatus());
  publisher_->Clear();
  // The same two messages are sent in both orders, and "?" is no base64. With the bad one last the
  // call fails, with it first the call succeeds, and CallAck goes out both times, hence two
  // packets.
  EXPECT_FALSE(encoder_.Publish(
      ctx_, {kTag},
      {{{"name", "CallAck"}},
       {{"name", "TransmitData"}, {"data", {{"data", "?"}}}}}));
  EXPECT_TRUE(
      encoder_.Publish(ctx_, {kTag},
                       {{{"name", "TransmitData"}, {"data", {{"data", "?"}}}},
                        {{"name", "CallAck"}}}));
  EXPECT_EQ(publisher_->Published().size(), 2u);

  publisher_->Clear();
  counter_->Fail(Error(Code::kDbOperationError, "store down"));
  s = PublishOne("CallAck", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kDbOperationError);
  // The count is taken before anything is published, so a counter failure leaves the record empty.
  EXPECT_TRUE(publisher_->Published().empty());
}

TEST_F(DataUser2TagTest, RemoteEnvPublishesNothingAndEveryPayloadIsLogged) {
  vek::testing::ScopedLogCapture log(spdlog::level::info);
  config::ScopedAdapter remote(
      std::make_shared<config::MemoryAdapter>(Json{{"env", "remote"}}));
  ASSERT_TRUE(PublishOne("ResUnixTime", {{"time", 1}}));
  ASSERT_TRUE(PublishOne("CallAck", nullptr, {kTag2, kTag}));
  // The bad uid is refused here too, since the ids are checked before the environment, and its
  // line is still logged.
  EXPECT_FALSE(PublishOne("ReadTagDeviceParam", nullptr, {"bad"}));
  ASSERT_TRUE(PublishOne("ReadTagDeviceParam", nullptr, {}));
  EXPECT_TRUE(publisher_->Published().empty());
  // The format {:2x} pads to two places, hence the double space before the 6. The length 5 is the
  // leading 02 plus four bytes of time.
  EXPECT_TRUE(log.HasLine(
      "info send cmd a1b2c3d4e5f6, dType 6, msgType  6, txCnt 5, rxCnt 0, "
      "ack false, reqId , len(data) 5"))
      << log.Text();
  EXPECT_TRUE(log.HasLine(
      "info send cmd 2, dType 1, msgType  1, txCnt 5, rxCnt 0, ack false, "
      "reqId , len(data) 0"))
      << log.Text();
  EXPECT_TRUE(log.HasLine(
      "info send cmd bad, dType 5, msgType  5, txCnt 5, rxCnt 0, ack false, "
      "reqId , len(data) 0"))
      << log.Text();
  // The send to two targets already used key "0", so this one takes its second count, 5, and
  // carries it as 6.
  EXPECT_TRUE(log.HasLine(
      "info send cmd , dType 5, msgType  5, txCnt 6, rxCnt 0, ack false, "
      "reqId , len(data) 0"))
      << log.Text();
}

// The console's encoder asks the device service for the products.
class ProductsOfTheDeviceService : public device::DeviceBase {
 public:
  Result<model::QueryProductOutput> QueryProduct(
      const Context&, const model::QueryProductInput& in) override {
    // Keeps the uids for the test to check; the answer is the record of kTag, whatever was asked.
    asked = in.Uids;
    model::QueryProductOutput out;
    out.Records.emplace();
    (*out.Records)[kTag] = {"K7", "K72"};
    return out;
  }
  std::vector<std::string> asked;
};

// The fixture's own lookup gives kTag no extension, so the extent record 06 and the empty extent
// after it show that the answer came from the installed service.
TEST_F(DataUser2TagTest, TheConsoleAsksTheDeviceService) {
  auto devices = std::make_shared<ProductsOfTheDeviceService>();
  service::ScopedOverride<IDevice> installed(devices);
  ASSERT_TRUE(data_user2tag::Publish(ctx_, {kTag},
                                     Json::array({{{"name", "CancelCall"}}})));
  EXPECT_EQ(devices->asked, std::vector<std::string>{kTag});
  const std::vector<Sent> got = SentPayloads();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "06");
  EXPECT_EQ(got[1].data, "");
}

}  // namespace
}  // namespace vek::iot::kx::data_user2tag
