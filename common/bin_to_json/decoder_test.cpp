/*
 * Decodes small byte strings with layouts written as JSON text and compares the printed result
 * with the wanted value. The table in DecodeStruct covers field kinds and conversions, the
 * DecodeMap tests cover numbered messages and lengths remembered for later fields, and the
 * DecodeHostile tests feed huge counts and bytes that are not valid text. Some tests also look at
 * the values remembered on the way.
 */
#include "common/bin_to_json/decoder.h"

#include <gtest/gtest.h>

#include "common/bin_to_json/string_codec.h"
#include "common/bin_to_json/test_util.h"

namespace vek::bin {
namespace {

using testing::Dump;
using testing::J;
using testing::MustLayout;

Bytes Hex(std::string_view s) { return HexDecode(s); }

// Three of the cases rest on the cursor rules. A 4-byte read of 01 02 03 gives 197121 (0x030201)
// and stays put, so the next byte read is 01 again. A composite of length 3 cannot see past its
// three bytes, so its 100-byte member gets 02 03. A remembered length of 0 gives the composite no
// bytes of its own, so it reads 07 from the outer data.
TEST(DecodeStruct, Cases) {
  const struct {
    const char* name;
    const char* layout;
    const char* data;
    const char* want;
  } cases[] = {
      {"bit fields",
       R"({"Metas":[{"Path":"a","BiLen":10,"Uint":{}},{"Path":"b","Bool":{}},
         {"Path":"c","Bool":{}},{"Path":"d","BiLen":12,"Uint":{}}]})",
       "062501", R"({"a":262,"b":true,"c":false,"d":18})"},
      {"int widths",
       R"({"Metas":[{"Path":"a","ByLen":1,"Int":{}},{"Path":"b","ByLen":2,"Int":{}},
         {"Path":"c","ByLen":3,"Int":{}},{"Path":"d","ByLen":4,"Int":{}},{"Path":"e","ByLen":5,"Int":{}}]})",
       "ffffffffffffffffffffffffffffff",
       R"({"a":-1,"b":-1,"c":16777215,"d":-1,"e":1099511627775})"},
      {"short whole-byte read stays put",
       R"({"Metas":[{"Path":"a","ByLen":4,"Uint":{}},
         {"Path":"b","ByLen":1,"Uint":{}}]})",
       "010203", R"({"a":197121,"b":1})"},
      {"wider than 8 bytes is 0",
       R"({"Metas":[{"Path":"a","ByLen":9,"Uint":{}}]})", "ffffffffffffffffff",
       R"({"a":0})"},
      {"default only when not read",
       R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{},"DeDft":7},
         {"Path":"b","ByLen":1,"Uint":{},"DeDft":7},{"Path":"f","Float32":{},"DeDft":1.5}]})",
       "00", R"({"a":0,"b":7,"f":1.5})"},
      {"zoom scale trans",
       R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{},"Zoom":10},
         {"Path":"b","ByLen":1,"Uint":{},"Zoom":-4},{"Path":"c","ByLen":1,"Uint":{},"Scale":0.5},
         {"Path":"d","ByLen":1,"Uint":{},"Trans":{"0":"Off","Off":0,"1":"On"}}]})",
       "03020600", R"({"a":30.0,"b":0.5,"c":3.0,"d":"Off"})"},
      {"strings",
       R"({"Metas":[{"Path":"h","ByLen":2,"String":{"Codec":"hex","Upper":true}},
         {"Path":"b","ByLen":2,"String":{"Codec":"base64"}},{"Path":"c","ByLen":1,"String":{"Codec":"c"}},
         {"Path":"r","ByLen":2,"String":{}},{"Path":"x","ByLen":2,"Bytes":{}}]})",
       "abcd0102616200787941",
       R"({"b":"AQI=","c":"ab","h":"ABCD","r":"xy","x":{"bytes":[65],"subtype":null}})"},
      {"noncode default chooses oneof",
       R"({"Metas":[{"NonCode":{},"DeDft":1,"DpN":"up"},
         {"Path":"v","OneOf":{"TypeField":"up","Metas":{"1":{"ByLen":1,"Uint":{}},"2":{"ByLen":1,"Int":{}}}}}]})",
       "ff", R"({"v":255})"},
      {"oneof without member reads nothing",
       R"({"Metas":[{"Path":"v","OneOf":{"TypeField":"t","Metas":{"1":{"ByLen":1,"Uint":{}}}}},
         {"Path":"w","ByLen":1,"Uint":{}}]})",
       "05", R"({"v":null,"w":5})"},
      {"composite over a remembered length",
       R"({"Metas":[{"ByLen":1,"Uint":{},"DpN":"n"},
         {"Path":"s","LenD":"n","Struct":{"Metas":[{"Path":"a","ByLen":1,"Uint":{}},{"Path":"rest","ByLen":100,"Bytes":{}}]}},
         {"Path":"after","ByLen":1,"Uint":{}}]})",
       "030102030409",
       R"({"after":4,"s":{"a":1,"rest":{"bytes":[2,3],"subtype":null}}})"},
      {"zero length composite reads outer",
       R"({"Metas":[{"ByLen":1,"Uint":{},"DpN":"n"},
         {"Path":"s","LenD":"n","Struct":{"Metas":[{"Path":"a","ByLen":1,"Uint":{}}]}},
         {"Path":"after","ByLen":1,"Uint":{}}]})",
       "000709", R"({"after":9,"s":{"a":7}})"},
      {"composite length beyond data",
       R"({"Metas":[{"ByLen":1,"Uint":{},"DpN":"n"},
         {"Path":"s","LenD":"n","Struct":{"Metas":[{"Path":"a","ByLen":1,"Uint":{}}]}}]})",
       "ff0102", R"({"s":{"a":1}})"},
      {"union",
       R"({"Metas":[{"Path":"u","Union":{"Metas":[{"ByLen":1,"Uint":{}},
         {"Struct":{"Metas":[{"Path":"lo","BiLen":4,"Uint":{}},{"Path":"hi","BiLen":4,"Uint":{}}]}}]}},
         {"Path":"next","ByLen":1,"Uint":{}}]})",
       "2107", R"({"next":7,"u":[33,{"hi":2,"lo":1}]})"},
      {"join and bytesjoin",
       R"({"Metas":[{"Path":"j","Join":{"Split":"-","Metas":[{"ByLen":1,"Uint":{}},
         {"ByLen":1,"Uint":{},"DpN":"x"},{"ByLen":1,"Uint":{}}]}},
         {"Path":"b","BytesJoin":{"Metas":[{"BiLen":12,"Uint":{}}]}}]})",
       "010203abcd", R"({"b":"ab","j":"1-3"})"},
      {"counted array with bytes len",
       R"({"Metas":[{"Path":"a","Array":{"Len":2,"BytesLen":4,"Meta":{"ByLen":1,"Uint":{}}}},
         {"Path":"z","ByLen":1,"Uint":{}}]})",
       "0102030405", R"({"a":[1,2],"z":5})"},
      {"uncounted array stops when stuck",
       R"({"Metas":[{"Path":"a","Array":{"Meta":{"ByLen":2,"Uint":{}}}}]})",
       "010203", R"({"a":[513,3]})"},
      {"array joined",
       R"({"Metas":[{"Path":"a","Array":{"Join":",","Meta":{"ByLen":1,"Uint":{}}}}]})",
       "0102", R"({"a":"1,2"})"},
      {"refs", R"({"Metas":[{"Path":"r","Refs":{"b":{"ByLen":1,"Uint":{}}},
         "Struct":{"Metas":[{"Path":"x","Ref":{"Key":"b"}},{"Path":"y","Ref":{"Key":"missing"}}]}}]})",
       "09", R"({"r":{"x":9,"y":null}})"},
      {"float32 text",
       R"({"Metas":[{"Path":"f","Float32":{},"DpN":"f"},{"Path":"t","NonCode":{"Ref":"f"},
         "Trans":{"0.1":"tenth"}}]})",
       "cdcccc3d", R"({"f":0.1,"t":"tenth"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Layout l = MustLayout(tc.layout);
    Bytes data = Hex(tc.data);
    // Both sides go through Dump, so they are compared in one printed form.
    EXPECT_EQ(Dump(DecodeStruct(l, data).value), Dump(J(tc.want)));
  }
}

TEST(DecodeMap, MessagesByNumber) {
  Layout l = MustLayout(R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{}},
    {"Map":{"Metas":[{"Path":"b","DeN":1,"ByLen":1,"Uint":{}},{"Path":"c","DeN":2,"ByLen":1,"Uint":{}}]}}]})");
  Bytes data = {1, 2, 3};
  // The outer field's message comes first; the fields inside the Map fill messages 1 and 2 of the
  // same result, not a nested value.
  EXPECT_EQ(Dump(DecodeMap(l, data).value), R"([{"a":1},{"b":2},{"c":3}])");

  // Only message 3 is filled, so it comes back as a bare map. The second field has no path, and
  // its byte, 2, is seen only in the remembered values.
  Layout skip = MustLayout(
      R"({"Metas":[{"Path":"a","DeN":3,"ByLen":1,"Uint":{}},{"ByLen":1,"Uint":{},"DpN":"x"}]})");
  DecodeResult r = DecodeMap(skip, data);
  EXPECT_EQ(Dump(r.value), R"({"a":1})");
  EXPECT_EQ(Dump(r.remembered.at("x")), "2");

  // A field without a path creates no message, so the result is null though a byte was read.
  Layout none = MustLayout(R"({"Metas":[{"ByLen":1,"Uint":{}}]})");
  EXPECT_TRUE(DecodeMap(none, data).value.IsNull());
}

// Shaped like a tag extension packet: a marker that is not in the data, a
// name translated from a code, and a body chosen by the translated name that
// splits the packet into several messages.
TEST(DecodeMap, ExtensionPacketShape) {
  // The translated name is what gets remembered, so the OneOf key that matches here is Call; the
  // key 5 is the form EnT gives when encoding.
  Layout l = MustLayout(R"({"Metas":[
    {"NonCode":{},"DeDft":1,"DpN":"up"},
    {"Path":"name","ByLen":1,"Uint":{},"DeT":{"3":"Call"},"EnT":{"Call":5},"DpN":"msg_id"},
    {"ByLen":1,"Uint":{},"DpN":"size"},
    {"LenD":"size","Debug":false,"OneOf":{"TypeField":"msg_id","Metas":{
       "Call":{"Map":{"Metas":[{"Path":"data.level","DeN":1,"ByLen":1,"Uint":{}},
                              {"Path":"data.tone","DeN":2,"ByLen":1,"Uint":{}}]}},
       "5":{"Map":{"Metas":[{"Path":"data.level","ByLen":1,"Uint":{}}]}}}}},
    {"Path":"rest","DeN":2,"ByLen":64,"String":{"Codec":"base64"}}]})");
  // 3 becomes Call, 2 is the body length, and 7 and 8 are the body, split over messages 1 and 2.
  // The last field asks for 64 bytes, gets the one left, ff, and joins message 2 beside tone.
  Bytes data = {3, 2, 7, 8, 0xff};
  DecodeResult r = DecodeMap(l, data);
  EXPECT_EQ(
      Dump(r.value),
      R"([{"name":"Call"},{"data":{"level":7}},{"data":{"tone":8},"rest":"/w=="}])");
  // The marker took no byte: its value comes from DeDft alone.
  EXPECT_EQ(Dump(r.remembered.at("up")), "1");
}

TEST(DecodeMap, HeadersThenBodies) {
  // The array moves each len to len:0, len:1 and len:2, and the LensArray at the same path puts
  // them back one by one to size the bodies.
  Layout l = MustLayout(R"({"Metas":[
    {"ByLen":1,"Uint":{},"DpN":"count"},
    {"Path":"items","Array":{"LenD":"count","LensDpN":"len","Meta":{"Struct":{"Metas":[
       {"Path":"id","ByLen":1,"Uint":{}},{"Path":"len","ByLen":1,"Uint":{},"DpN":"len"}]}}}},
    {"Path":"items","LensArray":{"LensD":"len","Meta":{"LenD":"len","Struct":{"Metas":[
       {"Path":"body","ByLen":100,"Bytes":{}}]}}}}]})");
  // A count of 3, then the pairs 1,1 and 2,2 and 3,0, then bodies of 1, 2 and 0 bytes. The third
  // body reads from the outer data, which is at its end, and so is empty.
  Bytes data = {3, 1, 1, 2, 2, 3, 0, 0xaa, 0xbb, 0xcc};
  DecodeResult r = DecodeMap(l, data);
  EXPECT_EQ(
      Dump(r.value),
      R"({"items":[{"body":{"bytes":[170],"subtype":null},"id":1,"len":1},)"
      R"({"body":{"bytes":[187,204],"subtype":null},"id":2,"len":2},{"body":{"bytes":[],"subtype":null},"id":3,"len":0}]})");
  EXPECT_EQ(Dump(r.remembered.at("len:2")), "0");
}

TEST(DecodeHostile, EndsOnHugeCountsAndLengths) {
  // An array whose elements never move the cursor, a byte length too large to turn into bits, a
  // struct of that length, and an array of arrays with no count.
  const char* layouts[] = {
      R"({"Metas":[{"ByLen":8,"Uint":{},"DpN":"n"},{"Path":"a","Array":{"LenD":"n","Meta":{"NonCode":{}}}}]})",
      R"({"Metas":[{"ByLen":8,"Uint":{},"DpN":"n"},{"Path":"a","LenD":"n","Bytes":{}}]})",
      R"({"Metas":[{"ByLen":8,"Int":{},"DpN":"n"},{"Path":"a","LenD":"n","Struct":{"Metas":[{"Path":"b","ByLen":1,"Uint":{}}]}}]})",
      R"({"Metas":[{"Path":"a","Array":{"Meta":{"Array":{"Meta":{"BiLen":3,"Uint":{}}}}}}]})",
  };
  // The first eight bytes are 2^63 - 1, the largest count that is still positive as a signed
  // number, and one byte is left to decode. The last layout instead reads all 72 bits as 24 fields
  // of 3 bits.
  Bytes data = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1};
  for (const char* text : layouts) {
    SCOPED_TRACE(text);
    Layout l = MustLayout(text);
    DecodeResult r = DecodeStruct(l, data);
    EXPECT_TRUE(r.value.IsMap());
  }
}

// Found by the mutation driver: the text of a map holding raw bytes that are
// not UTF-8 must not throw.
TEST(DecodeHostile, JoinedMapsWithRawBytes) {
  Layout l = MustLayout(
      R"({"Metas":[{"Path":"a","Array":{"Join":",","Meta":{"Struct":{"Metas":[
    {"Path":"s","ByLen":1,"String":{}}]}}}}]})");
  Bytes data = {0xff, 0x41};
  DecodeResult r = DecodeStruct(l, data);
  const Map* m = r.value.map();
  ASSERT_NE(m, nullptr);
  // ff becomes U+FFFD, which is ef bf bd in UTF-8, while 41 is the letter A.
  EXPECT_EQ(m->at("a").Text(), "{\"s\":\"\xef\xbf\xbd\"},{\"s\":\"A\"}");
}

}  // namespace
}  // namespace vek::bin
