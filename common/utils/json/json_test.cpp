/*
 * Checks reading, filling, writing and releasing of loosely typed documents, mostly with tables of
 * a start value and the document expected afterwards. The reading tests mix real objects with
 * texts that hold objects, since both must act as maps. The filling and writing tests compare the
 * whole document, so a neighbouring member that was lost or changed also fails them. The release
 * tests end with a document far deeper than the bound of the level-by-level emptying.
 */
#include "common/utils/json/json.h"

#include <gtest/gtest.h>

namespace vek::utils {
namespace {

// "t" is a text holding an object. The path t, b, c opens it on the way, while the path t alone
// must return the text undecoded.
TEST(JsonTest, GetByPath) {
  const Json doc = Json::parse(
      R"({"a":{"b":1},"t":"{\"b\":{\"c\":\"x\"}}","n":null,"s":"plain"})");
  const struct {
    const char* name;
    Json m;
    std::vector<std::string_view> path;
    std::optional<Json> want;
  } cases[] = {
      {"a,b", doc, {"a", "b"}, Json(1)},
      {"a", doc, {"a"}, Json{{"b", 1}}},
      {"c,b", doc, {"c", "b"}, std::nullopt},
      {"text decoded on the way", doc, {"t", "b", "c"}, Json("x")},
      {"last member unchanged", doc, {"t"}, doc["t"]},
      {"through a plain text", doc, {"s", "b"}, std::nullopt},
      {"null member", doc, {"n"}, Json()},
      {"empty map", Json::object(), {"a"}, std::nullopt},
      {"not a map", Json::array({1}), {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Json> got;
    // Get takes an initializer list, whose length is fixed where it is written, so a vector cannot
    // be passed and each length needs its own case. A row with a path longer than three keys would
    // leave `got` empty without calling Get.
    switch (c.path.size()) {
      case 1:
        got = Get(c.m, {c.path[0]});
        break;
      case 2:
        got = Get(c.m, {c.path[0], c.path[1]});
        break;
      case 3:
        got = Get(c.m, {c.path[0], c.path[1], c.path[2]});
        break;
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Get(doc, {}), std::nullopt);
  EXPECT_EQ(Get(std::optional<Json>(), {"a"}), std::nullopt);
  EXPECT_EQ(GetVar(doc, {"a", "b"}).Int(), 1);
  EXPECT_EQ(GetVar(doc, {"zz"}).String(), "");
  EXPECT_TRUE(GetVar(doc, {"zz"}).IsNil());
}

TEST(JsonTest, NewJsonAndGetJsons) {
  // The expected value is wrapped in parentheses because the macro would otherwise split its
  // arguments at the comma inside the braces.
  EXPECT_EQ(NewJson(Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(NewJson(Json(R"({"a":1})")), (Json{{"a", 1}}));
  EXPECT_EQ(NewJson(Json("[1]")), std::nullopt);
  EXPECT_EQ(NewJson(Json()), std::nullopt);
  EXPECT_EQ(NewJson(Json(3)), std::nullopt);

  // The list mixes an object, a text holding an object and a plain number, to show that the number
  // becomes null and does not shorten the list.
  Json doc = Json::parse(R"({"l":[{"x":1},"{\"y\":2}",5],"e":[],"s":"abc"})");
  std::optional<std::vector<Json>> l = GetJsons(doc, "l");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0], (Json{{"x", 1}}));
  EXPECT_EQ((*l)[1], (Json{{"y", 2}}));
  EXPECT_TRUE((*l)[2].is_null());
  EXPECT_EQ(GetJsons(doc, "missing"), std::nullopt);
  EXPECT_EQ(GetJsons(doc, "e"), std::nullopt);
  EXPECT_EQ(GetJsons(doc, "s"), std::nullopt);
  EXPECT_EQ(GetJsons(Json(), "l"), std::nullopt);
}

TEST(JsonTest, UnmarshalValue) {
  const Json start{{"keep", 1}, {"a", 0}};
  const struct {
    const char* name;
    Json in;
    bool ok;
    Json want;
  } cases[] = {
      {"object text merges", Json(R"({"a":2,"b":3})"), true,
       Json{{"keep", 1}, {"a", 2}, {"b", 3}}},
      {"invalid text", Json("{not json"), true, start},
      {"list text", Json("[1,2]"), false, start},
      {"number text", Json("5"), false, start},
      {"null text", Json("null"), true, Json()},
      {"object", Json{{"z", 1}}, true, Json{{"z", 1}}},
      {"number", Json(5), true, start},
      {"null", Json(), true, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one conversion cannot affect the next and "unchanged" can
    // be checked against `start`.
    JsonMap m = start;
    Status s = UnmarshalValue(m, c.in);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().code, Code::kInvalidParameter);
    }
    EXPECT_EQ(m, c.want);
  }
  // `m` starts as null here, so the decoding has to make it an object before merging.
  JsonMap m;
  ASSERT_TRUE(UnmarshalBytes(m, R"({"p":true})"));
  EXPECT_EQ(m, (Json{{"p", true}}));
  // The binary value holds the text {}, which merges no members. Had it replaced the map as a real
  // object does, "p" would be gone.
  ASSERT_TRUE(UnmarshalValue(m, Json::binary({'{', '}'})));
  EXPECT_EQ(m, (Json{{"p", true}}));
}

}  // namespace
}  // namespace vek::utils

namespace vek::utils {
namespace {

// Each row writes 3. The rows differ in what the path meets: an object to extend, a missing member
// to create, or a number or list to replace.
TEST(JsonTest, SetPathCreatesAndReplacesIntermediates) {
  const struct {
    const char* name;
    const char* doc;
    const char* path;
    const char* want;
  } cases[] = {
      {"merged", R"({"cfg":{"level":1,"mode":2}})", "cfg.level",
       R"({"cfg":{"level":3,"mode":2}})"},
      {"missing", R"({"x":1})", "cfg.level", R"({"cfg":{"level":3},"x":1})"},
      {"not an object", R"({"cfg":5})", "cfg.level", R"({"cfg":{"level":3}})"},
      {"top level", R"({})", "level", R"({"level":3})"},
      {"root not an object", "[1]", "a.b", R"({"a":{"b":3}})"},
      {"deep", R"({"a":{"b":{}}})", "a.b.c.d", R"({"a":{"b":{"c":{"d":3}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = Json::parse(c.doc);
    SetPath(doc, c.path, 3);
    EXPECT_EQ(doc, Json::parse(c.want));
  }
}

TEST(JsonTest, SetPathBySegmentsKeepsEachSegmentOneKey) {
  Json doc = {{"sources", 5}};
  // "a.b" must stay a single key; the dotted form of SetPath would split it into two levels.
  SetPath(doc, std::vector<std::string>{"sources", "a.b", "resKey"}, "k");
  EXPECT_EQ(doc, Json::parse(R"({"sources":{"a.b":{"resKey":"k"}}})"));
  // With no segments there is no member to select, so the value takes the place of the whole
  // document.
  SetPath(doc, std::vector<std::string>{}, 1);
  EXPECT_EQ(doc, Json(1));
}

// Releasing frees every member (the leak checker of the sanitizer build sees
// anything left) and stays off the call stack for documents deeper than the
// bound: a million nested lists would overflow it if emptied recursively.
TEST(JsonTest, ReleaseJsonFreesNestedAndVeryDeepDocuments) {
  // In nlohmann's brace notation a list of pairs that each start with a string becomes an object
  // and other lists become arrays, so "pos" is an array of numbers.
  Json packet = {
      {"uid", "00000000000001"},
      {"messages",
       {{{"name", "Pos"},
         {"data",
          {{"anchors", {{{"uid", "a"}, {"rate", 99}}, {{"uid", "b"}}}},
           {"pos", {1.5, 2.5, 0}},
           {"properties", Json::object()}}}}}}};
  ReleaseJson(packet);
  EXPECT_TRUE(packet.is_null());

  Json deep = Json::array();
  // Builds from the inside out, moving the previous list into a new one. Copying instead would
  // recurse through the depth reached so far on each pass and overflow the call stack.
  for (int i = 0; i < 1'000'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  ReleaseJson(deep);
  EXPECT_TRUE(deep.is_null());

  // A scalar has nothing to empty, so only the final assignment of null applies.
  Json scalar = "text";
  ReleaseJson(scalar);
  EXPECT_TRUE(scalar.is_null());
}

}  // namespace
}  // namespace vek::utils
