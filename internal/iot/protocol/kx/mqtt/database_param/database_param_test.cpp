/*
 * Drives Publish from JSON documents to the bytes handed to a recording publisher, and checks the
 * decoded message, the log lines and the returned status. The fixture installs an empty
 * configuration and the recorder. PublishOne wraps one document in a list, and Sent and ExpectSent
 * decode what was recorded and compare it with protobuf text. Sent demands exactly one recorded
 * message, so a test that publishes more than once clears the recorder before it relies on Sent
 * again. The builders are covered only through Publish.
 */
#include "internal/iot/protocol/kx/mqtt/database_param/database_param.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/config/config.h"
#include "common/testing/log_capture.h"
#include "internal/iot/protocol/kx/testing/recording_publisher.h"
#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"

namespace vek::iot::kx::database_param {
namespace {

using ::data_sync_msg::ParamMsg;
using kx::testing::RecordingPublisher;

// Six different bytes, so that a wrong byte order shows up in the id.
constexpr char kTagUid[] = "a1b2c3d4e5f6";
// The uid read from its lowest byte up is 0xf6e5d4c3b2a1, which is this decimal number. It is kept
// as text because it is spliced into protobuf text and JSON.
constexpr char kTagId[] = "271466977538721";
// Uids whose ids are small: the bytes are read from the lowest up.
constexpr char kUid1[] = "010000000000";
// Only the first byte is set, so the id equals that byte: "02..." is 2, and "0a..." below is 10.
constexpr char kUid2[] = "020000000000";
constexpr char kUid3[] = "030000000000";
constexpr char kUid10[] = "0a0000000000";
constexpr char kUid11[] = "0b0000000000";

// Each test gets a fresh fixture, so recorded messages and configuration do not carry over from
// one test to the next.
class DatabaseParamTest : public ::testing::Test {
 protected:
  // The empty configuration has no "env", so Publish does not take the "remote" exit and really
  // reaches the publisher.
  DatabaseParamTest()
      : config_(std::make_shared<config::MemoryAdapter>(Json::object())),
        scoped_(publisher_) {}

  // The default uid is not hex, which does no harm for a gateway: only BuildForTag reads the uid.
  // Tag cases must pass a real one.
  Status PublishOne(DeviceType kind, const std::string& name, Json data,
                    const std::string& uid = "GATEWAY") {
    // The list around the single entry is required, as Publish answers anything but an array with
    // success and sends nothing.
    return Publish(ctx_, kind, uid,
                   Json::array({{{"name", name}, {"data", std::move(data)}}}));
  }

  // The one message published, or a failure.
  std::optional<ParamMsg> Sent() {
    auto published = publisher_->Published();
    EXPECT_EQ(published.size(), 1u);
    // EXPECT_EQ records the failure but carries on, and ASSERT_EQ cannot be used in a function
    // that returns a value, so this return is what keeps published[0] in range.
    if (published.size() != 1) return std::nullopt;
    EXPECT_EQ(published[0].topic, "vek_database_param");
    Result<ParamMsg> m = Decode<ParamMsg>(published[0].payload);
    EXPECT_TRUE(m);
    // Stops before a failed decode is dereferenced; the failure itself is already recorded above.
    if (!m) return std::nullopt;
    return *m;
  }

  // Compares the one published message with `want_text`. An ASSERT in here ends only this helper,
  // not the test that called it.
  void ExpectSent(const std::string& want_text) {
    std::optional<ParamMsg> got = Sent();
    // Sent has already reported why there is no message.
    if (!got) return;
    ParamMsg want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(want_text, &want))
        << want_text;
    // Equals, unlike Equivalent, tells an unset submessage from one that is set but empty. That is
    // why expected texts spell out parts such as `signal {}` and `pos {}`.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << "got:  " << got->ShortDebugString()
        << "\nwant: " << want.ShortDebugString();
  }

  Context ctx_;
  config::ScopedAdapter config_;
  // Must stay declared before `scoped_`: members are initialized in declaration order, and the
  // constructor hands this pointer to `scoped_`.
  std::shared_ptr<RecordingPublisher> publisher_ =
      std::make_shared<RecordingPublisher>();
  ScopedPublisher scoped_;
};

// A type-0 message holding only `maps`: the gateway parts are sent present
// and empty.
std::string AllWithMaps(const std::string& maps) {
  // The map cases give no "gateway" document, yet the four gateway parts are created by their
  // mutable_ calls, so each has to appear here as {}.
  return "type: ALL system {} signal {} location {} group_tags {} " + maps;
}

// Covers which names each kind accepts and how documents become fields. Names of the other kind,
// such as "WriteGatewayParam" to a tag, publish nothing. Values of the wrong shape do not stop a
// message: a txPower of -5 becomes 0, and an acceleration of two numbers is dropped while the
// power beside it stays. The checksum "0a0bzz0c" yields only the bytes 0x0a and 0x0b, those ahead
// of the first pair that is not hex.
TEST_F(DatabaseParamTest, BuildsEachKindAndName) {
  // Heights come from the plane through the three "slope" points. (0,0,0), (1,0,2), (0,1,0) give z
  // = 2x, so the point (3,7) gets 6; a vertical plane has no single height and gives 0. A plane or
  // a "height" also replaces a third number: [5,5,9] becomes [5,5,1] and [2,2,7] becomes
  // [2,2,2.5], while a point of four numbers is kept as it is. Height 0 adds no third number.
  const struct {
    // Names the case in the failure output through SCOPED_TRACE.
    const char* what;
    DeviceType kind;
    const char* name;
    // An area with "segments" becomes one area per segment. The type comes from the enclosing
    // area, so the 3 in s1 is ignored, and so is the area's height of 9. The target line takes the
    // first two points of "lineString": (0,0), (1,0), (2,0) ends at (1,0). A deviation of -1 is
    // left out.
    Json data;
    // In a precinct the closing point of the ring, which repeats the first, is not sent: five
    // points of bounds give four coordinates.
    std::string want;  // text form; "" for nothing published
  } cases[] = {
      {"tag parameters with an acceleration of three numbers",
       DeviceType::kTag,
       "WriteTagParam",
       {{"txPower", 66}, {"maxAcceleration", {0.618, 0.618, 0.1}}},
       std::string("type: TAG_PARAM tags { key: ") + kTagId +
           " value { tx_power: 66 max_acceleration { x: 0.618 y: 0.618 "
           "z: 0.1 } } }"},
      {"an acceleration of two numbers is left out",
       DeviceType::kTag,
       "WriteTagParam",
       {{"txPower", 66}, {"maxAcceleration", {1, 2}}},
       std::string("type: TAG_PARAM tags { key: ") + kTagId +
           " value { tx_power: 66 } }"},
      {"a negative power is 0",
       DeviceType::kTag,
       "WriteTagParam",
       {{"txPower", -5}},
       std::string("type: TAG_PARAM tags { key: ") + kTagId + " value {} }"},
      {"tag parameters to an anchor",
       DeviceType::kAnchor,
       "WriteTagParam",
       {{"txPower", 66}},
       ""},
      {"gateway parameters to a tag",
       DeviceType::kTag,
       "WriteGatewayParam",
       {{"system", {{"msMasterCcpPeriod", 100}}}},
       ""},
      {"a name the gateway has none for", DeviceType::kSoftGateway,
       "WriteNetParam", Json::object(), ""},
      {"system parameters with the radio beside them",
       DeviceType::kSoftGateway,
       "WriteGatewayParam",
       {{"system", {{"msMasterCcpPeriod", 100}}}, {"uwb", {{"chan", 9}}}},
       "type: SYSTEM_PARAM system { ms_master_ccp_period: 100 "
       "uwb_param { chan: 9 } }"},
      {"no system document: an empty set with the radio part",
       DeviceType::kSoftGateway,
       "WriteGatewayParam",
       {{"uwb", {{"chan", 9}}}},
       "type: SYSTEM_PARAM system { uwb_param { chan: 9 } }"},
      {"debug selection: every tag gets all anchors in order",
       DeviceType::kSoftGateway,
       "WriteDebugParam",
       {{"anchorUids", {kUid11, kUid10}}, {"tagUids", {kUid1, kUid2, kUid3}}},
       "type: DEBUG_PARAM debug { "
       "tags { key: 1 value { anchors: 11 anchors: 10 } } "
       "tags { key: 2 value { anchors: 11 anchors: 10 } } "
       "tags { key: 3 value { anchors: 11 anchors: 10 } } }"},
      {"no tags: an empty selection",
       DeviceType::kSoftGateway,
       "WriteDebugParam",
       {{"anchorUids", {kUid10}}, {"tagUids", Json::array()}},
       "type: DEBUG_PARAM debug {}"},
      {"anchor firmware keyed by the wire series",
       DeviceType::kSoftGateway,
       "WriteAnchorFirmware",
       {{"series", "TDOA"},
        {"version", "1.2.3"},
        {"data", Json::binary({1, 2, 3})},
        {"checksum", "0a0bzz0c"}},
       "type: TARGET_FIRMWARE_PARAM target_firmware { anchor_firmwares { "
       "key: '1' value { version { series: '1' version: '1.2.3' } "
       "data: '\\001\\002\\003' checksum: '\\n\\013' } } }"},
      {"tag firmware from a text image",
       DeviceType::kSoftGateway,
       "WriteTagFirmware",
       {{"series", "ZX_SERIES"}, {"version", "3"}, {"data", "abc"}},
       "type: TARGET_FIRMWARE_PARAM target_firmware { tag_firmwares { "
       "key: '3' value { version { series: '3' version: '3' } data: 'abc' } "
       "} }"},
      {"tag groups in order",
       DeviceType::kSoftGateway,
       "WriteGatewayGroupTagParam",
       {{"groups", {{{"tags", {kUid2, kUid1}}}, {{"tags", Json::array()}}}}},
       "type: GROUP_TAG_PARAM group_tags { groups { tags: 2 tags: 1 } "
       "groups {} }"},
      {"bounds of five points give a precinct of four",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 3},
           {"name", "f1"},
           {"bounds", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}}}}}}},
       AllWithMaps("maps { key: 3 value { name: 'f1' precinct { "
                   "coords { coords: [0, 0] } coords { coords: [4, 0] } "
                   "coords { coords: [4, 4] } coords { coords: [0, 4] } "
                   "} } }")},
      {"bounds that are a single point give no precinct",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps", {{{"id", 3}, {"bounds", {{1, 2}}}}}}},
       AllWithMaps("maps { key: 3 value {} }")},
      {"a map without an id is keyed 0",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps", {{{"name", "x"}}}}},
       AllWithMaps("maps { key: 0 value { name: 'x' } }")},
      {"no maps",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps", Json::array()}},
       AllWithMaps("")},
      {"a slope plane gives every point its height",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"areaType", 1},
              {"slope", {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}},
              {"oneDimCons", {{0, 0}, {5, 5, 9}}},
              {"precinct", {{{0, 0}, {2, 0}, {2, 2}}}}}}}}}}},
       AllWithMaps(
           "maps { key: 1 value { areas { area_type: kArea2D "
           "target_line { coords { coords: [0, 0, 1] } "
           "coords { coords: [5, 5, 1] } } "
           "precinct_3d { coords { coords { coords: [0, 0, 1] } "
           "coords { coords: [2, 0, 1] } coords { coords: [2, 2, 1] } } } "
           "} } }")},
      {"a tilted plane",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"slope", {{0, 0, 0}, {1, 0, 2}, {0, 1, 0}}},
              {"oneDimCons", {{3, 7}}}}}}}}}},
       AllWithMaps("maps { key: 1 value { areas { target_line { "
                   "coords { coords: [3, 7, 6] } } } } }")},
      {"a vertical plane gives height 0",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"slope", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}},
              {"oneDimCons", {{3, 7}}}}}}}}}},
       AllWithMaps("maps { key: 1 value { areas { target_line { "
                   "coords { coords: [3, 7, 0] } } } } }")},
      {"one height for every point",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"height", 2.5},
              {"oneDimCons", {{1, 1}, {2, 2, 7}, {1, 2, 3, 4}}},
              {"oneDimConsStd", 0.3}}}}}}}},
       AllWithMaps("maps { key: 1 value { areas { target_line { "
                   "coords { coords: [1, 1, 2.5] } "
                   "coords { coords: [2, 2, 2.5] } "
                   "coords { coords: [1, 2, 3, 4] } } "
                   "dis_to_line_std: 0.3 } } }")},
      {"height 0 keeps two numbers",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"height", 0},
              {"oneDimCons", {{1, 1}}},
              {"oneDimConsStd", 0}}}}}}}},
       AllWithMaps("maps { key: 1 value { areas { target_line { "
                   "coords { coords: [1, 1] } } } } }")},
      {"three segments give three areas of the area's type",
       DeviceType::kSoftGateway,
       "WriteGatewayAllParam",
       {{"maps",
         {{{"id", 1},
           {"areas",
            {{{"areaType", 0},
              {"height", 9},
              {"segments",
               {{{"name", "s1"},
                 {"areaType", 3},
                 {"lineString", {{0, 0}, {1, 0}, {2, 0}}},
                 {"oneDimConsStd", 0.5}},
                {{"name", "s2"},
                 {"lineString", {{1, 0}, {1, 1}}},
                 {"polygon", {{0, 0}, {1, 0}, {1, 1}}}},
                {{"name", "s3"},
                 {"lineString", {{5, 5}, {6, 6}}},
                 {"oneDimConsStd", -1}}}}}}}}}}},
       AllWithMaps("maps { key: 1 value { "
                   "areas { name: 's1' area_type: kArea1D target_line { "
                   "coords { coords: [0, 0] } coords { coords: [1, 0] } } "
                   "dis_to_line_std: 0.5 } "
                   "areas { name: 's2' area_type: kArea1D target_line { "
                   "coords { coords: [1, 0] } coords { coords: [1, 1] } } "
                   "precinct_3d { coords { coords { coords: [0, 0] } "
                   "coords { coords: [1, 0] } coords { coords: [1, 1] } } } } "
                   "areas { name: 's3' area_type: kArea1D target_line { "
                   "coords { coords: [5, 5] } coords { coords: [6, 6] } } } "
                   "} }")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the messages of earlier cases would still be counted, and Sent expects exactly
    // one.
    publisher_->Clear();
    // The tag uid goes to every kind, as the gateway and anchor paths do not read it. Success is
    // required even when nothing is to be published.
    ASSERT_TRUE(PublishOne(c.kind, c.name, c.data, kTagUid));
    // An empty text stands for no message at all, which differs from an empty message: "type:
    // DEBUG_PARAM debug {}" is still sent.
    if (c.want.empty()) {
      EXPECT_TRUE(publisher_->Published().empty());
      continue;
    }
    ExpectSent(c.want);
  }
}

// The gateway service reads presence: the system part is sent even when
// empty, and group tag ids are packed varints.
TEST_F(DatabaseParamTest, WireBytes) {
  // Compares raw bytes. In the first row 08 01 is field 1, the type, with value 1, and 12 00 is
  // field 2, the system part, with length 0. In the second, 6a 06 opens field 13 with six bytes,
  // 12 04 is one group in it, and 0a 02 01 02 is its packed list of the ids 1 and 2.
  const struct {
    const char* name;
    Json data;
    // Built with an explicit length below, because the first row ends in a zero byte that a plain
    // C string would lose.
    std::string bytes;
  } cases[] = {
      {"WriteGatewayParam", Json::object(), std::string("\x08\x01\x12\x00", 4)},
      {"WriteGatewayGroupTagParam",
       {{"groups", {{{"tags", {kUid1, kUid2}}}}}},
       std::string("\x08\x07\x6a\x06\x12\x04\x0a\x02\x01\x02", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_->Clear();
    ASSERT_TRUE(PublishOne(DeviceType::kSoftGateway, c.name, c.data));
    auto published = publisher_->Published();
    ASSERT_EQ(published.size(), 1u);
    // Decoding first would hide a change of encoding, such as ids that are no longer packed, so
    // the payload is compared as it is.
    EXPECT_EQ(published[0].payload, c.bytes);
  }
}

// Fills every part of a type-0 message at once, to show that the parts do not disturb each other
// and that each is read from its own place in the document.
TEST_F(DatabaseParamTest, AllParametersOfTheInstallation) {
  // Mixes the accepted spellings on purpose: "fpIndexMin" and "outlier_count_max" both find their
  // field, and the text "0.25" is read as a number. "uwb" stands beside "system" here but ends up
  // inside it as uwb_param.
  const Json data = {
      {"gateway",
       {{"system", {{"msMasterCcpPeriod", 200}, {"enableAllLink", true}}},
        {"uwb", {{"chan", 5}}},
        {"signal", {{"valid", true}, {"fpIndexMin", 1.5}, {"mcMin", "0.25"}}},
        {"location", {{"valid", true}, {"outlier_count_max", 3}}},
        {"groupTags", {{"groups", {{{"tags", {kUid3}}}}}}}}},
      {"maps",
       {{{"id", 7},
         {"name", "floor 1"},
         {"enable", true},
         {"z", 3.5},
         {"minAnchorCount", 3},
         {"bounds", {{{0, 0}, {10, 0}, {10, 10}, {0, 0}}}},
         {"anchors",
          {{{"uid", kUid10},
            {"name", "a10"},
            {"txPower", 20},
            {"pos", {1, 2, 3}},
            {"links", {{{"uid", kUid11}}, nullptr}}},
           {{"uid", kUid11},
            {"pos", {4, 5}},
            {"enable", false},
            {"links", {{{"uid", kUid10}}}}}}},
         {"areas",
          {{{"name", "corridor"},
            {"enable", true},
            {"areaType", 0},
            {"oneDimCons", {{0, 0}, {10, 0}}},
            {"oneDimConsStd", 0.2}}}}}}}};
  ASSERT_TRUE(
      PublishOne(DeviceType::kSoftGateway, "WriteGatewayAllParam", data));
  // Anchor 11 has a "pos" of two numbers, which leaves the position present but empty, and its
  // explicit `enable: false` is kept. The null entry in the links of anchor 10 adds no link. The
  // area type 0 comes out as kArea1D.
  ExpectSent(
      "type: ALL "
      "system { ms_master_ccp_period: 200 enable_all_link: true "
      "uwb_param { chan: 5 } } "
      "signal { valid: true fp_index_min: 1.5 mc_min: 0.25 } "
      "location { valid: true outlier_count_max: 3 } "
      "group_tags { groups { tags: 3 } } "
      "maps { key: 7 value { enable: true name: 'floor 1' z: 3.5 "
      "min_anchor_count: 3 "
      "precinct { coords { coords: [0, 0] } coords { coords: [10, 0] } "
      "coords { coords: [10, 10] } } "
      "anchors { key: 10 value { name: 'a10' tx_power: 20 "
      "pos { x: 1 y: 2 z: 3 } location_links: 11 } } "
      "anchors { key: 11 value { pos {} location_links: 10 enable: false } } "
      "areas { enable: true name: 'corridor' area_type: kArea1D "
      "target_line { coords { coords: [0, 0] } coords { coords: [10, 0] } } "
      "dis_to_line_std: 0.2 } } }");
}

// Damages one element of each kind and checks that only the smallest enclosing part is lost and
// that all losses share one warning line.
TEST_F(DatabaseParamTest, OutOfShapeElementsAreSkippedWithOneWarning) {
  // Created before the call, so that the warning is written while the capture is in place.
  vek::testing::ScopedLogCapture log(spdlog::level::warn);
  // Each bad element sits next to a good one where it can: an anchor with a bad uid beside a good
  // anchor, a bad link beside a good link, and the point [2,2] between a point of one number and a
  // text.
  const Json data = {
      {"gateway", Json::object()},
      {"maps",
       {{{"id", 1},
         {"bounds", {Json::array()}},
         {"anchors",
          {{{"uid", "nothex"}, {"pos", {1, 2, 3}}},
           {{"uid", kUid10}, {"links", {{{"uid", "x"}}, {{"uid", kUid11}}}}}}},
         {"areas",
          {{{"oneDimCons", {{1}, {2, 2}, "p"}}},
           {{"segments", {{{"name", "s"}, {"lineString", {{0, 0}, {1}}}}}}},
           {{"slope", {{0, 0, 1}, {1, 0}, {0, 1, 1}}},
            {"oneDimCons", {{1, 1}}}}}}}}}};
  ASSERT_TRUE(
      PublishOne(DeviceType::kSoftGateway, "WriteGatewayAllParam", data));
  // The bad anchor is gone entirely, while anchor 10 loses just one link. The segment keeps its
  // name but has no target line, as one valid point is not enough. The slope is left with two
  // valid points, which define no plane, so [1,1] gets no height.
  ExpectSent(
      AllWithMaps("maps { key: 1 value { "
                  "anchors { key: 10 value { pos {} location_links: 11 } } "
                  "areas { target_line { coords { coords: [2, 2] } } } "
                  "areas { name: 's' } "
                  "areas { target_line { coords { coords: [1, 1] } } } } }"));
  // The entries follow the order of building: bounds, anchors with their links, then the areas.
  // Point numbers count from 0 in the source list, so the text "p" is point 2 even though point 0
  // was dropped before it.
  EXPECT_TRUE(log.HasLine(
      "warning param WriteGatewayAllParam skipped empty first ring of bounds; "
      "anchor uid \"nothex\"; link uid \"x\"; oneDimCons point 0; "
      "oneDimCons point 2; segment lineString point 1; "
      "segment target line of fewer than two points; slope point 1"))
      << log.Text();
}

// Checks the three logging rules of Publish: a tag logs each entry, a gateway logs matched names
// only, and firmware is logged without its content.
TEST_F(DatabaseParamTest, LogsEveryTagMessageAndFirmwareWithoutTheImage) {
  vek::testing::ScopedLogCapture log(spdlog::level::info);
  // The known name stands between two unknown ones, because the log line of an unknown name
  // depends on what was built before it.
  ASSERT_TRUE(Publish(ctx_, DeviceType::kTag, kTagUid,
                      {{{"name", "Other"}},
                       {{"name", "WriteTagParam"}, {"data", {{"txPower", 1}}}},
                       {{"name", "Other"}}}));
  // Nothing has been built when the first entry is logged, so the text is "null".
  EXPECT_TRUE(log.HasLine("info Device 标签 param Other null")) << log.Text();
  const std::string built =
      std::string("{\"type\":\"TAG_PARAM\",\"tags\":{\"") + kTagId +
      "\":{\"txPower\":1}}}";
  EXPECT_TRUE(log.HasLine("info Device 标签 param WriteTagParam " + built))
      << log.Text();
  // The third entry matches nothing either, but the message from the second is still held and is
  // printed again.
  EXPECT_TRUE(log.HasLine("info Device 标签 param Other " + built))
      << log.Text();

  ASSERT_TRUE(PublishOne(DeviceType::kSoftGateway, "WriteAnchorFirmware",
                         {{"series", "AOA"}, {"data", "SECRETIMAGE"}}));
  // The contrast to firmware: a debug message is logged with its full JSON, here an empty
  // selection.
  ASSERT_TRUE(
      PublishOne(DeviceType::kSoftGateway, "WriteDebugParam", Json::object()));
  ASSERT_TRUE(PublishOne(DeviceType::kSoftGateway, "Unknown", Json::object()));
  EXPECT_TRUE(log.HasLine("info Device 网关 param WriteAnchorFirmware"))
      << log.Text();
  EXPECT_EQ(log.Text().find("SECRETIMAGE"), std::string::npos);
  // The JSON form of a protobuf bytes field is base64, so searching for the plain text alone would
  // miss an image logged that way.
  EXPECT_EQ(log.Text().find("U0VDUkVU"), std::string::npos);  // base64 of it
  EXPECT_TRUE(log.HasLine(
      "info Device 网关 param WriteDebugParam {\"type\":\"DEBUG_PARAM\","
      "\"debug\":{}}"))
      << log.Text();
  // A gateway logs nothing for a name it does not know, unlike a tag.
  EXPECT_EQ(log.Text().find("Unknown"), std::string::npos);
}

// Covers what Publish returns and sends when several entries match, when encoding or publishing
// fails, and when it ends early with success.
TEST_F(DatabaseParamTest, LastMatchWinsAndFailuresAreReturned) {
  // None of the entries has "data"; the two known names still build a message from the missing
  // document.
  ASSERT_TRUE(Publish(ctx_, DeviceType::kSoftGateway, "GATEWAY",
                      {{{"name", "WriteDebugParam"}},
                       {{"name", "WriteGatewayParam"}},
                       {{"name", "Nothing"}}}));
  std::optional<ParamMsg> sent = Sent();
  ASSERT_TRUE(sent);
  // The unknown last name does not undo the match before it.
  EXPECT_EQ(sent->type(), ParamMsg::SYSTEM_PARAM);
  // The later message replaces the earlier one as a whole; the two are not merged.
  EXPECT_FALSE(sent->has_debug());

  publisher_->Clear();
  // The byte 0xff cannot occur in UTF-8, so encoding fails for this name.
  Status s = PublishOne(DeviceType::kTag, "WriteTagParam",
                        {{"name", std::string("bad\xff")}}, kTagUid);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kInvalidParameter);
  // Encoding comes before publishing, so a message that fails there does not reach the publisher.
  EXPECT_TRUE(publisher_->Published().empty());

  // From here the publisher reports a failure, which Publish has to hand back with its code
  // unchanged.
  publisher_->Answer(Error(Code::kOperationFailed, "broker down"));
  s = PublishOne(DeviceType::kSoftGateway, "WriteGatewayParam", Json::object());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, Code::kOperationFailed);

  // Success is restored so that the earlier broker error cannot influence the remaining checks;
  // the empty record then decides whether anything was sent.
  publisher_->Answer(OkStatus());
  publisher_->Clear();
  // Takes the place of the fixture's empty configuration until the end of the test.
  config::ScopedAdapter remote(
      std::make_shared<config::MemoryAdapter>(Json{{"env", "remote"}}));
  // The same call that reached the publisher above now succeeds without sending.
  EXPECT_TRUE(PublishOne(DeviceType::kSoftGateway, "WriteGatewayParam",
                         Json::object()));
  EXPECT_TRUE(publisher_->Published().empty());
  // A value that is not a list counts as nothing to do, not as an error.
  EXPECT_TRUE(Publish(ctx_, DeviceType::kSoftGateway, "GATEWAY", Json("x")));
}

}  // namespace
}  // namespace vek::iot::kx::database_param
