/*
 * Tests the merge rules on literal documents, then the parameter and shadow reads of device_ over
 * data put in by Device, Param, config_ and rdbms_. The number given to Device picks the set of
 * defaults: 4 gets the anchor's, 5 the tag's, 6 the software gateway's and 2 none. Most tests add
 * data between reads, so later expectations rest on earlier writes and the order of steps matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/iot/logic/device/testing_device.h"

namespace vek::iot::device {
namespace {

using testing::DeviceServiceTest;

// Each row is a stored document, a default and the result. The keys "extra" and "x" exist only in
// stored documents and must vanish.
TEST(CombineParamsTest, KeysOfTheDefaultWithStoredValues) {
  const struct {
    const char* stored;
    const char* def;
    const char* want;
  } cases[] = {
      {R"({"txPower":20})", R"({"txPower":66})", R"({"txPower":20})"},
      {R"({"txPower":null})", R"({"txPower":66})", R"({"txPower":66})"},
      {R"({})", R"({"txPower":66})", R"({"txPower":66})"},
      {R"({"txPower":20,"extra":1})", R"({"txPower":66})", R"({"txPower":20})"},
      {R"({"a":{"b":1,"x":2}})", R"({"a":{"b":0,"c":3}})",
       R"({"a":{"b":1,"c":3}})"},
      {R"({"pos":[1,2,3]})", R"({"pos":[0,0,0]})", R"({"pos":[1,2,3]})"},
      {R"({"pos":[1]})", R"({"pos":[0,0,0]})", R"({"pos":[1]})"},
      // One side an object: the default, whichever side it is.
      {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      // A stored value of another plain type is kept.
      {R"({"enable":"yes"})", R"({"enable":true})", R"({"enable":"yes"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its stored document, since all rows share one assertion.
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(CombineParams(Json::parse(c.stored), Json::parse(c.def)),
              Json::parse(c.want));
  }
}

TEST(DefaultUwbParamTest, BuiltInRadioConfiguration) {
  const Json& d = DefaultUwbParam();
  // The exact size makes a key added to or removed from the built-in document fail here.
  EXPECT_EQ(d.size(), 14u);
  EXPECT_EQ(d["chan"], 5);
  EXPECT_EQ(d["sfdTimeout"], 129);
  EXPECT_EQ(d["enableStsSdc"], false);
  for (const auto& [k, v] : d.items()) {
    SCOPED_TRACE(k);
    // Checks the JSON type as well: enableStsSdc must be a boolean, and the other 13 must not be,
    // so a 0 turned into false fails.
    EXPECT_EQ(v.is_boolean(), k == "enableStsSdc");
  }
}

class ParamsTest : public DeviceServiceTest {
 protected:
  // name → document of the uid's loaded parameters.
  std::map<std::string, Json> Loaded(const std::string& uid,
                                     std::vector<std::string> names = {}) {
    auto r = device_->LoadSomeParams(ctx_, {uid, std::move(names)});
    // The message is evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(r) << r.error().ToString();
    std::map<std::string, Json> out;
    if (r) {
      // Two records with the same name would collapse into the last one, so size checks on this
      // map count names, not records.
      for (const auto& p : r->Records) out[p.Name] = p.Param;
    }
    return out;
  }
};

TEST_F(ParamsTest, TagDefaultsFromTheSettingAndTheGatewayRadio) {
  config_->values[kTagDefaultParamKey] =
      Json{{"txPower", 66}, {"rate", 1}, {"group", {{"id", 0}, {"on", true}}}};
  Device("t", 5);
  // Covers four cases in one document: txPower 20 beats 66, the null rate falls back to 1, old is
  // unknown to the setting and goes, and group keeps id 4 while gaining on.
  Param("t", "TagParam",
        Json{{"txPower", 20},
             {"rate", nullptr},
             {"old", 1},
             {"group", {{"id", 4}}}});
  auto p = Loaded("t");
  EXPECT_EQ(p["TagParam"], (Json{{"txPower", 20},
                                 {"rate", 1},
                                 {"group", {{"id", 4}, {"on", true}}}}));
  // The tag has no such row and no gateway document is stored yet, so the built-in default is
  // appended.
  EXPECT_EQ(p["TagUwbParam"], DefaultUwbParam());

  // The software gateway's radio, when stored, is the tag's default.
  Param("gateway", "GatewayUwbParam", Json{{"chan", 9}});
  // Only chan comes back: the gateway's document is not itself filled up from the built-in one.
  EXPECT_EQ(Loaded("t")["TagUwbParam"], (Json{{"chan", 9}}));
  Param("t", "TagUwbParam", Json{{"chan", 2}, {"txCode", 3}});
  // txCode is dropped because the default in force, {"chan":9}, has no such key.
  EXPECT_EQ(Loaded("t")["TagUwbParam"], (Json{{"chan", 2}}));
  // A stored empty document is an empty default.
  Param("gateway", "GatewayUwbParam", Json::object());
  // The tag still has chan 2 stored, but a default without keys keeps none of them. Falling back
  // to the built-in document would give chan 2 and 13 more keys.
  EXPECT_EQ(Loaded("t", {"TagUwbParam"})["TagUwbParam"], Json::object());
}

TEST_F(ParamsTest, MissingTagSettingKeepsStoredDocuments) {
  Device("t", 5);
  const Json stored = {{"txPower", 20}, {"custom", "x"}};
  Param("t", "TagParam", stored);
  // Null stands for an absent setting; the string and the array are present but not objects. All
  // three must count as no default.
  for (const Json& setting : {Json(), Json("text"), Json::array({1})}) {
    SCOPED_TRACE(setting.dump());
    if (setting.is_null()) {
      config_->values.erase(kTagDefaultParamKey);
    } else {
      config_->values[kTagDefaultParamKey] = setting;
    }
    auto p = Loaded("t");
    // The key custom survives only because nothing is combined; even an empty object as default
    // would have removed it.
    EXPECT_EQ(p["TagParam"], stored);
    EXPECT_EQ(p.size(), 2u);  // and the radio default
  }
  // A failed read differs from a missing setting: the error reaches the caller instead of an
  // uncompleted document.
  config_->fail_reads = true;
  auto r = device_->LoadSomeParams(ctx_, {"t", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kInternalError);
  // A name list without "TagParam" does not read the setting.
  EXPECT_TRUE(device_->LoadSomeParams(ctx_, {"t", {"TagUwbParam"}}));
}

TEST_F(ParamsTest, DefaultsByKind) {
  Device("a", 4);
  Device("g", 6);
  Device("b", 2);
  Param("b", "Other", Json{{"k", 1}});
  auto anchor = Loaded("a");
  // No row was stored for the anchor, so its single record is the appended default.
  ASSERT_EQ(anchor.size(), 1u);
  EXPECT_EQ(anchor["AnchorParam"], (Json{{"txPower", 0},
                                         {"antennaDelay", 0},
                                         {"enable", true},
                                         {"pos", {0, 0, 0}},
                                         {"csr", ""}}));
  auto gateway = Loaded("g");
  ASSERT_EQ(gateway.size(), 2u);
  EXPECT_EQ(gateway["GatewayParam"]["anchorHeartbeatTimeout"], 10);
  EXPECT_EQ(gateway["GatewayParam"]["enableAllLink"], true);
  EXPECT_EQ(gateway["GatewayUwbParam"], DefaultUwbParam());
  // Only the names asked for.
  EXPECT_EQ(Loaded("g", {"GatewayParam"}).size(), 1u);
  // No defaults for other kinds; unknown devices have kind 0.
  auto beacon = Loaded("b");
  // The stored row comes back alone and unchanged, because this kind has no defaults to merge or
  // append.
  ASSERT_EQ(beacon.size(), 1u);
  EXPECT_EQ(beacon["Other"], (Json{{"k", 1}}));
  EXPECT_TRUE(Loaded("nobody").empty());
  // A stored empty document is the default.
  Param("a", "AnchorParam", Json());
  // The stored null gives way to the default, where enable is true.
  EXPECT_EQ(Loaded("a")["AnchorParam"]["enable"], true);
}

TEST_F(ParamsTest, QuerySomeParams) {
  Device("a1", 4);
  Device("a2", 4);
  Param("a2", "AnchorParam", Json{{"txPower", 7}});
  Param("a2", "Other", Json{{"k", 1}});

  // The input is positional: model, uids, names, then the flag that turns defaults off.
  auto stored = device_->QuerySomeParams(ctx_, {{}, {"a1", "a2"}, {}, true});
  ASSERT_TRUE(stored);
  // Both rows belong to a2; a1 has none stored and, with defaults off, gets none.
  EXPECT_EQ(stored->Records.size(), 2u);

  // Kind 0: the first uid's kind for all; completed rows, then appended.
  auto r = device_->QuerySomeParams(ctx_, {{}, {"a1", "a2"}, {}, false});
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& p : r->Records) order.push_back({p.Uid, p.Name});
  // The two stored rows of a2 plus one appended for a1. Only the last position is checked, because
  // the order of the stored rows is left open.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(),
            (std::pair<std::string, std::string>{"a1", "AnchorParam"}));
  for (const auto& p : r->Records) {
    if (p.Uid == "a2" && p.Name == "AnchorParam") {
      // 7 is the stored value and enable comes from the anchor default, so the row was merged, not
      // replaced.
      EXPECT_EQ(p.Param["txPower"], 7);
      EXPECT_EQ(p.Param["enable"], true);
    }
  }

  // A given model wins; no uid completes nothing.
  auto tag = device_->QuerySomeParams(
      ctx_, {{DeviceType::kTag, ""}, {"a1"}, {"TagUwbParam"}, false});
  ASSERT_TRUE(tag);
  // Device a1 is an anchor, yet the tag's parameter is appended: the given model is used without
  // looking up the device's own.
  ASSERT_EQ(tag->Records.size(), 1u);
  EXPECT_EQ(tag->Records[0].Param, DefaultUwbParam());
  auto none = device_->QuerySomeParams(ctx_, {{}, {}, {"AnchorParam"}, false});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Records.size(), 1u);  // every uid's stored row, as stored
  // The missing enable key shows that the row was not completed.
  EXPECT_EQ(none->Records[0].Param, (Json{{"txPower", 7}}));
}

TEST_F(ParamsTest, ShadowReads) {
  ASSERT_TRUE(
      rdbms_->UpdateDeviceDesired(ctx_, "a", "NetParam", Json{{"ip", 1}}));
  ASSERT_TRUE(
      rdbms_->UpdateDeviceDesired(ctx_, "a", "GatewayAddress", Json{{"h", 2}}));
  ASSERT_TRUE(
      rdbms_->UpdateDeviceDesired(ctx_, "b", "NetParam", Json{{"ip", 3}}));
  auto one = device_->LoadSomeShadows(ctx_, {"a", {"NetParam"}});
  ASSERT_TRUE(one);
  // The GatewayAddress shadow of a is left out by the name filter.
  ASSERT_EQ(one->Records.size(), 1u);
  EXPECT_EQ(one->Records[0].Desired, (Json{{"ip", 1}}));
  auto all = device_->LoadSomeShadows(ctx_, {"a", {}});
  ASSERT_TRUE(all);
  // An empty name list selects both shadows of a.
  EXPECT_EQ(all->Records.size(), 2u);
  auto many = device_->QuerySomeShadows(ctx_, {{"a", "b"}, {"NetParam"}});
  ASSERT_TRUE(many);
  // One NetParam for each uid; the GatewayAddress of a would make it three.
  EXPECT_EQ(many->Records.size(), 2u);
}

}  // namespace
}  // namespace vek::iot::device
