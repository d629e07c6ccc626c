/*
 * Drives the properties document through its public interface: stored texts go in through Parse,
 * writes go through Add and its shorthands, and the result is read back with ToJson, Get or
 * GetMapParam. Expected documents are parsed before they are compared, so spacing in the literals
 * plays no part. Each test builds its own containers and shares no state with the others.
 */
#include "internal/space_map/model/properties.h"

#include <gtest/gtest.h>

namespace vek::space_map {
namespace {

using Part = Properties::Part;

// The key "x" in the fourth row is none of the three parts, so it is dropped on reading and does
// not come back from ToJson.
TEST(PropertiesTest, ParseKeepsObjectPartsOnly) {
  const struct {
    const char* text;
    const char* want;  // ToJson
  } cases[] = {
      {"", "{}"},
      {"{}", "{}"},
      {R"({"param":{"map":{"bearing":0}}})",
       R"({"param":{"map":{"bearing":0}}})"},
      {R"({"style":{"layers":[]},"data":{"sources":{}},"param":{},"x":1})",
       R"({"style":{"layers":[]},"data":{"sources":{}},"param":{}})"},
      // A part that is not an object counts as absent.
      {R"({"style":[1],"data":"text","param":null})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Properties::Parse(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ToJson(), Json::parse(c.want));
    // Serialised and read again, the container is the same.
    auto again = Properties::Parse(p->ToJson().dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
  // Two kinds of bad text get the same code: "[1]" and "\"text\"" are valid JSON but not objects,
  // while "not json" and "{" do not parse at all.
  for (const char* bad : {"[1]", "not json", "\"text\"", "{"}) {
    SCOPED_TRACE(bad);
    auto p = Properties::Parse(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, Code::kInvalidRequest);
    EXPECT_EQ(NewProperties(bad, 7).ToJson(), Json::object());
  }
}

TEST(PropertiesTest, WritesCreateOnlyTheirPartAndPath) {
  const struct {
    const char* start;
    Part part;
    std::vector<std::string> path;  // segments; empty: use `dotted`
    const char* dotted;
    Json value;
    const char* want;
  } cases[] = {
      {"",
       Part::kStyle,
       {},
       "metadata.local",
       Json::array({1}),
       R"({"style":{"metadata":{"local":[1]}}})"},
      {R"({"style":{"metadata":{"bounds":[0]}}})",
       Part::kStyle,
       {},
       "metadata.local",
       2,
       R"({"style":{"metadata":{"bounds":[0],"local":2}}})"},
      {"",
       Part::kData,
       {"sources", "a.b", "resKey"},
       "",
       "k",
       R"({"data":{"sources":{"a.b":{"resKey":"k"}}}})"},
      {"",
       Part::kParam,
       {},
       "sources",
       Json::object(),
       R"({"param":{"sources":{}}})"},
      // A member on the way that is not an object becomes one.
      {R"({"param":{"map":5}})",
       Part::kParam,
       {},
       "map.height",
       3,
       R"({"param":{"map":{"height":3}}})"},
      {R"({"style":{"layers":[1]}})",
       Part::kStyle,
       {},
       "layers",
       Json::array(),
       R"({"style":{"layers":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = Properties::Parse(c.start);
    ASSERT_TRUE(p);
    // An empty segment list selects the dotted form here, so a row of this table cannot express
    // the case where an empty path replaces the whole part.
    if (c.path.empty()) {
      p->Add(c.part, std::string_view(c.dotted), c.value);
    } else {
      p->Add(c.part, c.path, c.value);
    }
    EXPECT_EQ(p->ToJson(), Json::parse(c.want));
  }

  Properties p;
  p.AddStyle("bearing", 10);
  p.AddData("sources", Json::object());
  // "sources" is created under "param" on the way to "s1"; the "sources" written under "data" just
  // above is a separate object and stays empty.
  p.AddParam("sources.s1", Json{{"a", 1}});
  EXPECT_EQ(p.ToJson(), Json::parse(R"({"style":{"bearing":10},
      "data":{"sources":{}},"param":{"sources":{"s1":{"a":1}}}})"));
  // The uid "a.b" is one key for the segment form, two for the dotted form.
  p.Add(Part::kData, std::vector<std::string>{"sources", "a.b"}, 1);
  EXPECT_EQ(p.Get(Part::kData, std::vector<std::string>{"sources", "a.b"}),
            Json(1));
  // The dotted text is split into "sources", "a" and "b"; "sources" holds only the key "a.b", so
  // the walk ends at "a" with no value.
  EXPECT_EQ(p.Get(Part::kData, "sources.a.b"), std::nullopt);
}

TEST(PropertiesTest, MapParam) {
  Properties p;
  EXPECT_EQ(p.GetMapParam(), std::nullopt);
  EXPECT_EQ(p.GetMapParam("height"), std::nullopt);
  // The two reads above must not have created the part: only writes do that.
  EXPECT_EQ(p.Param(), nullptr);

  p.AddParam("sources.s1", Json::object());
  // The value of "lngLat" becomes the array [[1,2]]: the inner pair starts with a number, so it
  // cannot be taken for a key and its value.
  p.SetMapParam({{"height", 3.5}, {"lngLat", {{1, 2}}}});
  EXPECT_EQ(p.GetMapParam("height"), Json(3.5));
  EXPECT_EQ(p.GetMapParam("lngLat"), Json::parse("[[1,2]]"));
  EXPECT_EQ(p.GetMapParam("bearing"), std::nullopt);
  // "map" is replaced whole; the sources stay.
  p.SetMapParam({{"bearing", 0}});
  EXPECT_EQ(p.ToJson(), Json::parse(R"({"param":{"map":{"bearing":0},
      "sources":{"s1":{}}}})"));
  EXPECT_EQ(p.GetMapParam(), Json::parse(R"({"bearing":0})"));
  EXPECT_EQ(p.Style(), nullptr);
  EXPECT_EQ(p.Data(), nullptr);
}

}  // namespace
}  // namespace vek::space_map
