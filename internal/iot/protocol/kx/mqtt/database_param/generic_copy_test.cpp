/*
 * Checks GenericCopy on real message types. The first test runs a table of documents through
 * ExpectCopy, which copies each onto an empty message and compares the result with one parsed from
 * text format. The second test reuses one message over several calls to show that skipped members
 * and documents that are not objects leave it as it was.
 */
#include "internal/iot/protocol/kx/mqtt/database_param/generic_copy.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "messages/anchor_tag_common.pb.h"
#include "messages/common.pb.h"

namespace vek::iot::kx::database_param {
namespace {

using google::protobuf::Message;

// Copies `doc` onto a fresh message of `prototype`'s type and compares it
// with the text form `want`.
void ExpectCopy(const Message& prototype, const Json& doc,
                const std::string& want) {
  // New gives an empty message of the prototype's own type, which lets one table cover several
  // message types.
  std::unique_ptr<Message> got(prototype.New());
  GenericCopy(doc, got.get());
  std::unique_ptr<Message> expected(prototype.New());
  // A failed ASSERT leaves only this helper, so a mistyped expectation is reported and the
  // remaining cases still run.
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(want, expected.get()))
      << want;
  // Equals also compares presence: an optional field set to false differs from an unset one, which
  // the "enable: false" case relies on. Fields without presence look unset at zero, so a
  // conversion to 0 is expected as an empty text.
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(*got, *expected))
      << "got:  " << got->ShortDebugString()
      << "\nwant: " << expected->ShortDebugString();
}

// The uid "a1b2c3d4e5f6" is expected as 271466977538721, which is 0xf6e5d4c3b2a1, its byte pairs
// in reverse order. An invalid uid or map key converts to 0 and is kept, whereas an element of the
// wrong shape is dropped.
TEST(GenericCopyTest, ConvertsOntoFieldsOfTheSameName) {
  // The prototypes are named locals because the cases hold references to them, so they must
  // outlive the loop.
  const ::anchor_tag_common::TagParam tag;
  const ::anchor_tag_common::SystemParam system;
  const ::anchor_tag_common::AnchorParam anchor;
  const ::anchor_tag_common::MapParam map;
  const ::anchor_tag_common::Firmware firmware;
  const ::common::Geom::Point point;
  const struct {
    const char* what;
    const Message& type;
    // A nested brace list becomes an object when each of its elements is a pair starting with a
    // text, and a list otherwise. Where that would pick the wrong shape, a case has to use
    // Json::array or Json::object.
    Json doc;
    const char* want;
  } cases[] = {
      {"names without case and underscores",
       tag,
       {{"txPower", 66},
        {"ANTENNA_delay", 4},
        {"expectheight", 1.5},
        {"name", "t1"},
        {"focus", true},
        {"frequency", 0.5}},
       "tx_power: 66 antenna_delay: 4 expect_height: 1.5 name: 't1' "
       "focus: true frequency: 0.5"},
      {"numeric texts and booleans into numbers",
       tag,
       {{"txPower", "12"},
        {"antennaDelay", "0x10"},
        {"expectHeight", "2.5"},
        {"staticFrequency", true},
        {"focus", "yes"}},
       "tx_power: 12 antenna_delay: 16 expect_height: 2.5 "
       "static_frequency: 1 focus: true"},
      {"a text that is no number reads 0, a number 0 is false",
       tag,
       {{"txPower", "abc"}, {"focus", 0}},
       ""},
      {"floats into unsigned fields truncate and clamp",
       tag,
       {{"txPower", -5.5}, {"antennaDelay", 1e20}},
       "antenna_delay: 4294967295"},
      {"a negative integer into an unsigned field is 0",
       tag,
       {{"txPower", -5}},
       ""},
      {"a float truncates toward zero",
       tag,
       {{"txPower", 12.9}},
       "tx_power: 12"},
      {"numbers into a text field as their decimal text",
       tag,
       {{"name", 1.25}},
       "name: '1.25'"},
      {"an integer into a text field", tag, {{"name", 12}}, "name: '12'"},
      {"keys of no field and values of another shape are ignored",
       tag,
       {{"unknown", 1},
        {"txPower", Json::array({1})},
        {"uwbParam", 5},
        {"name", Json::object()},
        {"maxAcceleration", Json::array({1, 2, 3})}},
       ""},
      {"a document into a sub-message",
       tag,
       {{"uwbParam", {{"chan", 9}, {"enable_sts_sdc", true}}}},
       "uwb_param { chan: 9 enable_sts_sdc: true }"},
      {"an enum from an integer",
       system,
       {{"runMode", 2}},
       "run_mode: kModeLocation"},
      {"an enum from the exact name of a value",
       system,
       {{"runMode", "kModeDiagnose"}},
       "run_mode: kModeDiagnose"},
      {"an enum from another text or a fraction keeps its default",
       system,
       {{"runMode", "location"}, {"ms_ccp_delay", 1}},
       "ms_ccp_delay: 1"},
      {"an enum from a fraction", system, {{"runMode", 1.5}}, ""},
      {"ids from uid texts and numbers; an invalid uid is 0",
       anchor,
       {{"locationLinks", {"a1b2c3d4e5f6", 5, "zz"}}},
       "location_links: 271466977538721 location_links: 5 "
       "location_links: 0"},
      {"an optional field set to its zero value is present",
       anchor,
       {{"enable", false}},
       "enable: false"},
      {"map keys read as the key type",
       map,
       {{"locationAreas",
         {{"7", {{"anchors", {"a1b2c3d4e5f6"}}, {"enable", true}}},
          {"x", {{"enable", true}}}}}},
       "location_areas { key: 7 value { anchors: 271466977538721 "
       "enable: true } } location_areas { key: 0 value { enable: true } }"},
      {"a map entry whose value does not convert is left out",
       map,
       {{"locationAreas", {{"1", 5}, {"2", Json::object()}}}},
       "location_areas { key: 2 value {} }"},
      {"repeated numbers element by element",
       point,
       {{"coords", {1, "2", true, Json::object(), 4.5}}},
       "coords: 1 coords: 2 coords: 1 coords: 4.5"},
      {"bytes from texts and binary values",
       firmware,
       {{"data", "abc"},
        {"checksum", Json::binary({0x0a, 0x0b})},
        {"version", {{"series", 3}}}},
       "data: 'abc' checksum: '\\n\\013' version { series: '3' }"},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure, which would otherwise show only the line inside
    // the helper.
    SCOPED_TRACE(c.what);
    ExpectCopy(c.type, c.doc, c.want);
  }
}

TEST(GenericCopyTest, SkipsNamedKeysAndNonDocuments) {
  ::anchor_tag_common::AreaParam area;
  // The same name is given as a member and in the skip list, so only "name" may arrive.
  GenericCopy({{"name", "a"}, {"precinct", Json::array({Json::object()})}},
              &area, {"precinct"});
  EXPECT_EQ(area.ShortDebugString(), "name: \"a\"");
  // Neither a list nor a null may clear or add anything, so the text printed after both calls must
  // equal the earlier one.
  GenericCopy(Json::array({1}), &area);
  GenericCopy(nullptr, &area);
  EXPECT_EQ(area.ShortDebugString(), "name: \"a\"");
}

}  // namespace
}  // namespace vek::iot::kx::database_param
