/*
 * Checks the decoding of tag position messages by feeding serialized protobuf messages to an
 * Intake and comparing the JSON packets it hands over. A fixture holds one intake on a fake clock,
 * with a callback that collects packets and another that stands for the debug setting, so a test
 * can move time, change the setting or make its reading fail between two messages. Its helpers
 * split a packet into the position data and the statistics behind it, relying on the packet's
 * message order. The decoders of user data and parameter reports are also called directly. The
 * last tests build intakes of their own and replace the process's settings or device service for
 * their scope.
 */
#include "internal/iot/protocol/kx/mqtt/tag_pos/tag_pos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "internal/iot/protocol/kx/testing/metas_pack.h"
#include "internal/service/services.h"
#include "internal/service/testing/fake_config.h"
#include "internal/service/testing/fake_device.h"
#include "messages/location_msg.pb.h"
#include "utility/device/pos_anchors.h"
#include "utility/device/uid.h"

namespace vek::iot::kx::tag_pos {
namespace {

using namespace std::chrono_literals;

// The uid spells the id's six low bytes in hex, lowest byte first: 0x060504030201 gives
// "010203040506", and the id 5 gives "050000000000".
constexpr uint64_t kTagId = 0x060504030201ull;
constexpr char kTagUid[] = "010203040506";

std::vector<uint8_t> B(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// User data with the header's code and length and the payload after it.
std::string UserDataOf(uint32_t code, const std::vector<uint8_t>& payload) {
  // The code takes the low 12 bits and the length the 12 above them, sent as three bytes, low byte
  // first. Code 7 with 6 payload bytes is 0x6007, sent as 07 60 00. A payload over 4095 bytes
  // would not fit the length.
  const uint32_t v = code | (static_cast<uint32_t>(payload.size()) << 12);
  std::string out = {'\x07', '\x00', static_cast<char>(v & 0xFF),
                     static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF)};
  out.append(payload.begin(), payload.end());
  return out;
}

class TagPosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::AddMetasPack(); }

  // Feeds one message; the packet handed over, null when none.
  Json Feed(const ::location::TagPosDataMsg& msg) {
    // Emptied first, so that the packet returned can only come from this message.
    packets_.clear();
    // Success is expected even when no packet follows: a message that is ignored, such as one with
    // id 0, is no error.
    EXPECT_TRUE(intake_.ProcessMsg(Context(), msg.SerializeAsString()));
    if (packets_.empty()) return Json();
    EXPECT_EQ(packets_.size(), 1u);
    return packets_[0];
  }
  static ::location::TagPosDataMsg Msg(uint32_t seq) {
    ::location::TagPosDataMsg msg;
    // The same tag for every message built here, so successive feeds in a test continue one
    // statistics record unless Forget is called.
    msg.set_id(kTagId);
    msg.set_seq(seq);
    return msg;
  }
  // The messages after "Pos".
  static Json Statistics(const Json& packet) {
    // Works only because the statistics follow "Pos" in the packet. The flag is set after the test
    // of it, so "Pos" itself is left out.
    Json out = Json::array();
    bool after = false;
    for (const Json& m : packet["messages"]) {
      if (after) out.push_back(m);
      if (m["name"] == "Pos") after = true;
    }
    return out;
  }
  // The Pos event's data, its packed anchors expanded to their list.
  static Json PosData(const Json& packet) {
    for (const Json& m : packet["messages"]) {
      if (m["name"] != "Pos") continue;
      // A copy, so expanding the anchors leaves the caller's packet packed and a second look at it
      // still finds the packed form.
      Json data = m["data"];
      if (auto it = data.find("anchors"); it != data.end()) {
        EXPECT_TRUE(utility::PosAnchors(*it).packed());
        *it = utility::PosAnchors(*it).List();
      }
      return data;
    }
    return Json();
  }

  // The intake keeps a reference to this clock and its callbacks use the members below, so all of
  // them must be declared before intake_: members are built in this order and destroyed in the
  // reverse one.
  FakeClock clock_;
  std::vector<Json> packets_;
  std::string debug_uid_;
  bool debug_fails_ = false;
  int debug_reads_ = 0;
  Intake intake_{
      clock_,
      [this](const Context&, Json p) { packets_.push_back(std::move(p)); },
      [this](const Context&) -> Result<std::string> {
        // Counted before the failure check, so a failed read counts too and the tests can tell a
        // kept result from a new attempt.
        ++debug_reads_;
        if (debug_fails_) return Error(Code::kInternalError, "", "no table");
        return debug_uid_;
      }};
};

TEST_F(TagPosTest, SequenceStatistics) {
  const Json r0 = intake::RestartStatistic(0);
  auto stat = [](uint32_t rev, uint32_t lost) {
    intake::StatisticData s;
    s.RevCount = rev;
    s.LostCount = lost;
    return intake::Statistic(s);
  };
  struct Step {
    uint32_t seq;
    // Seconds the clock moves before this message is fed, counted from the previous step and not
    // from the start of the case.
    int64_t after_s;
    Json want;
  };
  // In "gap", going from 10 to 14 loses 11, 12 and 13, hence 2 received and 3 lost. In "restart",
  // going from 200 to 5 adds no loss and the received count goes on to 2. In "in order", the
  // number 12 comes 4 s after the last Statistic and gives none, while in "after 5 s" the number 3
  // comes 6 s after it and does.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order",
       {{10, 0, Json::array({r0})},
        {11, 0, Json::array({stat(2, 0)})},
        {12, 4, Json::array()}}},
      {"gap", {{10, 0, Json::array({r0})}, {14, 0, Json::array({stat(2, 3)})}}},
      {"repeat",
       {{10, 0, Json::array({r0})},
        {10, 0, Json::array()},
        {11, 0, Json::array({stat(2, 0)})}}},
      {"restart",
       {{200, 0, Json::array({r0})},
        {5, 0, {intake::RestartStatistic(1), stat(2, 0)}}}},
      {"after 5 s",
       {{1, 0, Json::array({r0})},
        {2, 0, Json::array({stat(2, 0)})},
        {3, 6, Json::array({stat(3, 0)})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one intake and one tag. Without this, a case's first number would be
    // compared with the last one of the case before and not give the first-message restart.
    intake_.Forget(kTagUid);
    for (const Step& s : c.steps) {
      clock_.Advance(std::chrono::seconds(s.after_s));
      const Json packet = Feed(Msg(s.seq));
      ASSERT_FALSE(packet.is_null());
      EXPECT_EQ(Statistics(packet), s.want) << "seq " << s.seq;
    }
  }

  vek::testing::ScopedLogCapture log;
  // The last case ended at number 3, so without a fresh start the 10 would itself count as a gap.
  intake_.Forget(kTagUid);
  Feed(Msg(10));
  Feed(Msg(14));
  EXPECT_TRUE(log.HasLine(std::string("warning tag ") + kTagUid +
                          " lost cnt 11-13 at " +
                          std::to_string(clock_.NowMs())))
      << log.Text();
}

// Fills nearly every field once and compares the whole object, so a field added, dropped or
// renamed in the output fails here. The velocity is left unset on purpose and must come out as
// null rather than be missing.
TEST_F(TagPosTest, PositionData) {
  ::location::TagPosDataMsg msg = Msg(41);
  msg.mutable_pos()->set_x(1.5);
  msg.mutable_pos()->set_y(-2);
  msg.mutable_pos()->set_z(0.25);
  msg.set_map_id(3);
  msg.set_source_id(9);
  // 0.1f widened to a double is about 0.1000000015, yet exactly 0.1 is expected, so floats must
  // reach the JSON as their short decimal value. The ddoa values check the same.
  msg.set_noise_radius(0.1f);
  msg.set_solve_time(0.5);
  // Each value equals its own index, so the expected variances show which entries are picked: 0,
  // 6, 11 for the position and 15, 18, 20 for the velocity. These are the diagonal of a symmetric
  // 6x6 matrix stored as its upper triangle, row by row.
  for (int i = 0; i < 21; ++i) msg.add_covariances(i);
  auto& a = (*msg.mutable_anchors())[0x0b0a09080706ull];
  // Becomes 98, not 99: the percentage is cut off, not rounded.
  a.set_rx_rate(0.987f);
  a.set_clock_offset(0.5f);
  a.set_fp_index(700.5f);
  a.set_rssi_rx(-80.5f);
  // Infinity here and NaN in the next field have no JSON form; both keys must be absent from the
  // anchor, not null.
  a.set_rssi_fp(std::numeric_limits<float>::infinity());
  a.set_mc(NAN);
  a.set_fp_to_peak(2);
  auto* d = msg.add_ddoas();
  d->set_a0(1);
  d->set_a1(2);
  d->set_ddoa(0.1f);
  d->set_ddoa_std(0.2f);
  const Json packet = Feed(msg);
  EXPECT_EQ(packet["deviceType"], 5);
  EXPECT_EQ(packet["nodeType"], 1);
  EXPECT_EQ(packet["uid"], kTagUid);
  EXPECT_FALSE(packet.contains("protocol"));
  EXPECT_EQ(PosData(packet), Json::parse(std::string(R"({
      "anchors": [{"uid": "060708090a0b", "rate": 98, "clockOffset": 500000,
                   "fpIndex": 700.5, "rssiRx": -80.5, "fpToPeak": 2}],
      "ddoas": [{"ddoa": 0.1, "std": 0.2, "master": "010000000000",
                 "slave": "020000000000"}],
      "pos": [1.5, -2.0, 0.25], "vel": null, "time": )") +
                                         std::to_string(clock_.NowMs()) + R"(,
      "sourceId": 9, "noiseRadius": 0.1, "mapId": 3, "cnt": 41,
      "properties": {}, "solveTimeSec": 0.5,
      "posVar": [0.0, 6.0, 11.0], "velVar": [15.0, 18.0, 20.0],
      "rxRssi": -80.5, "rxAnchorSn": "060708090a0b"})"));

  // 20 covariances: no variances.
  msg.mutable_covariances()->RemoveLast();
  // The variances need all 21 entries; with one fewer both are left out, not just the one whose
  // entry is gone.
  Json pos = PosData(Feed(msg));
  EXPECT_FALSE(pos.contains("posVar"));
  EXPECT_FALSE(pos.contains("velVar"));

  // No finite receive level: no strongest receiver.
  (*msg.mutable_anchors())[0x0b0a09080706ull].set_rssi_rx(NAN);
  (*msg.mutable_anchors())[7].set_rssi_rx(NAN);
  pos = PosData(Feed(msg));
  EXPECT_FALSE(pos.contains("rxRssi"));
  EXPECT_FALSE(pos.contains("rxAnchorSn"));
  // Anchors without a usable level are still listed; they only cannot be the strongest receiver.
  EXPECT_EQ(pos["anchors"].size(), 2u);

  // An error code keeps only the diagnostics and the count.
  msg.set_error_code(3);
  // Cleared because ddoas are reported with an error code as well. The position, map and other
  // fields stay set in the message, which shows that the code suppresses them.
  msg.clear_ddoas();
  pos = PosData(Feed(msg));
  // Anchors are present even with an error code and were checked above, so they are taken out
  // before the exact comparison.
  pos.erase("anchors");
  EXPECT_EQ(pos, Json::parse(R"({"errCode": 3, "cnt": 41})"));
}

// Messages are decoded one after the other into reused memory: a message
// larger than the reused block, and the small one after it, come out whole
// and with nothing of the one before.
TEST_F(TagPosTest, EachMessageIsDecodedAfresh) {
  ::location::TagPosDataMsg big = Msg(1);
  // The levels fall from -1 to -400, so the anchor with id 1 must be the strongest.
  for (uint64_t id = 1; id <= 400; ++id) {
    (*big.mutable_anchors())[id].set_rssi_rx(-static_cast<float>(id));
  }
  // The 20000 bytes alone exceed the arena's 8192-byte first block, so decoding has to take
  // further memory that is given back before the next message.
  big.set_user_data(std::string(5, '\0') + std::string(20000, 'x'));
  Json pos = PosData(Feed(big));
  EXPECT_EQ(pos["anchors"].size(), 400u);
  EXPECT_EQ(pos["rxAnchorSn"], utility::BuildUid(1));

  ::location::TagPosDataMsg small = Msg(2);
  (*small.mutable_anchors())[7].set_rssi_rx(-50);
  pos = PosData(Feed(small));
  // An anchor left over from the big message would change this count, and its level of -1 would
  // beat the -50 expected below.
  ASSERT_EQ(pos["anchors"].size(), 1u);
  EXPECT_EQ(pos["anchors"][0]["uid"], utility::BuildUid(7));
  EXPECT_EQ(pos["rxRssi"], -50);
}

TEST_F(TagPosTest, StrongestReceiverTakesTheHighestLevel) {
  ::location::TagPosDataMsg msg = Msg(1);
  (*msg.mutable_anchors())[1].set_rssi_rx(-90);
  (*msg.mutable_anchors())[2].set_rssi_rx(-70.25f);
  (*msg.mutable_anchors())[3].set_rssi_rx(NAN);
  (*msg.mutable_anchors())[4].set_rssi_rx(-std::numeric_limits<float>::max());
  // NaN must neither win nor hide the levels after it, and the lowest finite float must lose like
  // any other. The values are exact in a float, so plain equality holds.
  const Json pos = ProcessPos(msg, "", 0);
  EXPECT_EQ(pos["rxRssi"], -70.25);
  EXPECT_EQ(pos["rxAnchorSn"], "020000000000");
}

TEST_F(TagPosTest, UserData) {
  const Json empty_props = Json::object();
  struct Case {
    const char* name;
    // In the write progress bytes, 0x65 is 50 * 2 + 1 and 0xC5 is 0xC0 + 5, which is where
    // progress 50 and errRate 5 come from. In the formatted extent, 0 is the code, 0x11 the
    // product, 2 the extension's length, 0x64 the power of 100, and what follows the two extension
    // bytes (2, 3, 10) is the data, "AgMK" in base64.
    std::string data;
    Json messages;
    // Base64 text, filled for codes that carry data and empty for calls, acks and progress.
    std::string transmit;
  } cases[] = {
      {"transmit data", UserDataOf(0, B({1, 2, 3})),
       Json::parse(R"([{"type":"Event","name":"TransmitData",
           "data":{"data":"AQID"}}])"),
       "AQID"},
      {"empty transmit data", UserDataOf(0, {}), Json::array(), ""},
      {"call", UserDataOf(1, {}),
       Json::parse(R"([{"type":"Event","name":"Call"}])"), ""},
      {"cancel call", UserDataOf(2, {}),
       Json::parse(R"([{"type":"Event","name":"CancelCall"}])"), ""},
      {"call ack", UserDataOf(3, {}),
       Json::parse(R"([{"type":"Ack","name":"Call"}])"), ""},
      {"cancel call ack", UserDataOf(5, {}),
       Json::parse(R"([{"type":"Ack","name":"CancelCall"}])"), ""},
      {"unknown code", UserDataOf(99, B({1})), Json::array(), ""},
      {"no user data", "", Json::array(), ""},
      {"write progress", UserDataOf(7, B({1, 2, 3, 4, 0x65, 0xC5})),
       Json::parse(R"([{"type":"Firmware","name":"WriteProgress","data":{
           "progress":50,"checkOk":true,"canCheck":true,"canWrite":true,
           "version":"1.2.3.4","errRate":5}}])"),
       ""},
      {"write progress of version 0",
       UserDataOf(7, B({0, 0, 0, 0, 0x65, 0xC5})),
       Json::parse(R"([{"type":"Firmware","name":"WriteProgress","data":{}}])"),
       ""},
      {"extent formatted data",
       UserDataOf(6, B({0, 0x11, 2, 0x64, 1, 2, 3, 10})), Json::parse(R"([
           {"type":"Event","name":"FormatTransmitData","data":{"data":"AgMK"}},
           {"type":"Status","name":"ExtentProduct","data":{"product":"K71"}},
           {"type":"Status","name":"Power","data":{"power":100}}])"),
       "AgMK"},
      {"empty extent", UserDataOf(6, {}), Json::array(), ""},
      {"short extent", UserDataOf(6, B({3, 0x11})), Json::array(), ""},
      {"extension past the end", UserDataOf(6, B({3, 0x11, 4, 0x64})),
       Json::array(), ""},
      {"extent without extension keeps the call",
       UserDataOf(6, B({3, 0x11, 0})),
       Json::parse(R"([{"type":"Event","name":"Call"}])"), ""},
      {"extent without extension keeps all the data",
       UserDataOf(6, B({0, 0x11, 0, 1, 2})),
       Json::parse(R"([{"type":"Event","name":"FormatTransmitData",
           "data":{"data":"AQI="}}])"),
       "AQI="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without an intake: decoding user data depends only on the uid and the bytes.
    const UserData got = ProcessUserData(kTagUid, c.data);
    EXPECT_EQ(got.messages, c.messages) << got.messages.dump();
    EXPECT_EQ(got.transmit, c.transmit);
  }

  // The transmit text reaches the position's properties, after the user
  // data's messages.
  ::location::TagPosDataMsg msg = Msg(1);
  msg.set_user_data(UserDataOf(0, B({1, 2, 3})));
  // Goes through the whole intake to show the order, user data before "Pos", and that one text
  // appears in both messages.
  const Json packet = Feed(msg);
  EXPECT_EQ(packet["messages"][0]["name"], "TransmitData");
  EXPECT_EQ(packet["messages"][1]["name"], "Pos");
  EXPECT_EQ(PosData(packet)["properties"], Json({{"transmit", "AQID"}}));
}

TEST_F(TagPosTest, TagDeviceParam) {
  // Four group ids, the interval 20, then the same six version and progress bytes as in the write
  // progress case; the one byte left over, 0xB6, carries the wakeup, sleep and continuous wave
  // settings.
  const UserData full = ProcessUserData(
      kTagUid,
      UserDataOf(4, B({1, 2, 3, 4, 20, 1, 2, 3, 4, 0x65, 0xC5, 0xB6})));
  EXPECT_EQ(full.messages, Json::parse(R"([
      {"type":"Shadow","name":"TagDeviceParam","data":{
          "groupIds":[1,2,3,4],"revOpenInterval":20,"wakeupSendIntervalMs":2,
          "wakeupSendCount":1,"quietSleepDelay":3,"cfContinuousWave":true}},
      {"type":"Ack","name":"ReadTagDeviceParam"},
      {"type":"Firmware","name":"WriteProgress","data":{"progress":50,
          "checkOk":true,"canCheck":true,"canWrite":true,"entered":true,
          "version":"1.2.3.4","errRate":5}}])"));

  // An empty report still gives all three messages, the ack included. The null data tells it apart
  // from the {} of a report whose version is 0.0.0.0.
  const UserData empty = ProcessUserData(kTagUid, UserDataOf(4, {}));
  EXPECT_EQ(empty.messages, Json::parse(R"([
      {"type":"Shadow","name":"TagDeviceParam","data":null},
      {"type":"Ack","name":"ReadTagDeviceParam"},
      {"type":"Firmware","name":"WriteProgress","data":null}])"));

  // Fewer than four bytes: no group ids consumed, missing bytes default.
  auto [props, progress] = ParseReadPropsData(B({30}));
  EXPECT_EQ(props["groupIds"], Json::array({0, 0, 0, 0}));
  // The single byte is taken as the interval, not as the first group id.
  EXPECT_EQ(props["revOpenInterval"], 30);
  EXPECT_EQ(progress, Json::object());
  // With exactly four bytes the group ids use up the payload, and the interval falls back to its
  // default of 10.
  EXPECT_EQ(ParseReadPropsData(B({1, 2, 3, 4})).first["revOpenInterval"], 10);
}

TEST_F(TagPosTest, DebugTagIdAndBadPayloads) {
  vek::testing::ScopedLogCapture log;
  // Set before the first message, since that one reads the setting and its result is kept for a
  // second.
  debug_uid_ = kTagUid;
  ::location::TagPosDataMsg msg = Msg(5);
  // Shows up as the "true" at the end of the expected log line.
  msg.set_valid(true);
  EXPECT_EQ(PosData(Feed(msg))["debug"], true);
  EXPECT_TRUE(
      log.HasLine(std::string("info rev tag ") + kTagUid + " pos cnt 5 true"))
      << log.Text();
  // The setting is read once a second, not per position: a change takes
  // effect within the second.
  debug_uid_ = "010203040506X";
  // One millisecond short of the limit, so the old uid still applies. The next step reaches
  // exactly 1 s, which is already enough for a new read. The new uid only adds a letter to the
  // tag's, so a match by prefix would fail the test.
  clock_.Advance(999ms);
  EXPECT_EQ(PosData(Feed(msg))["debug"], true);
  EXPECT_EQ(debug_reads_, 1);
  clock_.Advance(1ms);
  EXPECT_FALSE(PosData(Feed(msg)).contains("debug"));
  EXPECT_EQ(debug_reads_, 2);
  // A failed read means no debug tag, until the next read a second later.
  debug_uid_ = kTagUid;
  debug_fails_ = true;
  clock_.Advance(1s);
  // The position is still handed over; only the debug mark is missing.
  EXPECT_FALSE(PosData(Feed(msg)).contains("debug"));
  debug_fails_ = false;
  // The source works again but the clock has not moved: the failure is kept for its second like a
  // result, and the read count stays at 3.
  EXPECT_FALSE(PosData(Feed(msg)).contains("debug"));
  EXPECT_EQ(debug_reads_, 3);
  clock_.Advance(1s);
  EXPECT_EQ(PosData(Feed(msg))["debug"], true);
  EXPECT_EQ(debug_reads_, 4);

  msg.set_id(0);
  EXPECT_TRUE(Feed(msg).is_null());

  // Each byte has its continuation bit set, so the first field's tag never ends and parsing fails.
  Status bad = intake_.ProcessMsg(Context(), "\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalidParameter);
  // The id 0 message fed before had already emptied the list, so this shows that the bad payload
  // handed nothing over.
  EXPECT_TRUE(packets_.empty());
}

TEST(TagPosProcessorTest, MissingSettingsServiceIsLoggedAndDropsTheMessage) {
  vek::testing::ScopedLogCapture log;
  service::ScopedOverride<IConfig> no_config(nullptr);
  FakeClock clock;
  std::vector<Json> packets;
  // No debug callback is given, so the default ReadDebugUid runs and meets the missing service.
  Intake intake(clock, [&](const Context&, Json p) { packets.push_back(p); });
  ::location::TagPosDataMsg msg;
  msg.set_id(5);
  // Success although the message is dropped: the caller learns nothing of it, and the log line
  // below is the only trace. A read that merely fails, as in the fixture's tests, does not drop
  // the position.
  EXPECT_TRUE(intake.ProcessMsg(Context(), msg.SerializeAsString()));
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(
      log.HasLine("error processMsg err implement not found for "
                  "interface IConfig, forgot register?"))
      << log.Text();
}

TEST(TagPosProcessorTest, DebugTagIsReadFromTheSettings) {
  auto config = std::make_shared<vek::testing::FakeConfig>();
  service::ScopedOverride<IConfig> scoped(config);
  // A setting that was never stored is an empty uid, not an error.
  EXPECT_EQ(ReadDebugUid(Context()).value(), "");
  config->values[kDebugLogKey] = {{"uid", kTagUid}};
  EXPECT_EQ(ReadDebugUid(Context()).value(), kTagUid);
  config->fail_reads = true;
  ASSERT_FALSE(ReadDebugUid(Context()));
}

TEST(TagPosProcessorTest, PositionRegistersTheTag) {
  auto dev = std::make_shared<vek::testing::FakeDevice>();
  service::ScopedOverride<IDevice> scoped(dev);
  // The fake is told to accept the registration before the message is fed.
  dev->OnRegisterDevice([](const auto&) { return OkStatus(); });
  FakeClock clock;
  // The real hand-over to the packet processor is used here, and the debug callback returns an
  // empty uid so that no settings service is needed.
  Intake intake(
      clock, intake::ProcessorHandOver(),
      [](const Context&) -> Result<std::string> { return std::string(); });
  ::location::TagPosDataMsg msg;
  msg.set_id(5);
  msg.set_seq(1);
  EXPECT_TRUE(intake.ProcessMsg(Context(), msg.SerializeAsString()));
  // Read right after ProcessMsg returns, with no waiting: the registration happens within that
  // call.
  auto reg = dev->RegisterDeviceCalls();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Uid, "050000000000");
  EXPECT_EQ(reg[0].DeviceModel.Type, DeviceType::kTag);
}

}  // namespace
}  // namespace vek::iot::kx::tag_pos
