/*
 * Checks the bytes that EncodeStruct and EncodeMap produce for small layouts written as JSON text.
 * A test turns the layout text into a Layout and the input text into a Value, encodes, and
 * compares hexadecimal text or single bytes with the expected result. Two tests also decode the
 * output again, which ties the encoder to the decoder's reading of bit order and remembered
 * lengths. Another pins the error code and exact messages for faulty Join layouts.
 */
#include "common/bin_to_json/encoder.h"

#include <gtest/gtest.h>

#include "common/bin_to_json/decoder.h"
#include "common/bin_to_json/string_codec.h"
#include "common/bin_to_json/test_util.h"

namespace vek::bin {
namespace {

using testing::Dump;
using testing::J;
using testing::MustLayout;

// Folds success and failure into one string, so a refused encode shows its message in the failed
// comparison. The "error: " prefix is not hexadecimal and so cannot match an expected byte string.
std::string HexOf(const Result<Bytes>& r) {
  if (!r) return "error: " + r.error().message;
  return HexEncode(*r, false);
}

TEST(EncodeStruct, Cases) {
  // Bits fill each byte from the lowest up: in the first row 262 (0x106) gives byte 06 and leaves
  // 1 in the next byte, true adds 4 and the low nibble of 18 adds 0x20, hence 25, then 01. In
  // "zoom and scale" 12.34 with Zoom 10 gives 1, 1.25 with Zoom -10 gives 13, and 3 with Scale 0.5
  // gives 6. In "array len 3 from two" the absent third element takes EnDft 9, then two zero bytes
  // fill up to BytesLen 5.
  const struct {
    const char* name;
    const char* layout;
    const char* input;
    const char* want;
  } cases[] = {
      {"bit fields",
       R"({"Metas":[{"Path":"a","BiLen":10,"Uint":{}},{"Path":"b","Bool":{}},
         {"Path":"c","Bool":{}},{"Path":"d","BiLen":12,"Uint":{}}]})",
       R"({"a":262,"b":true,"c":false,"d":18})", "062501"},
      {"cut and widths",
       R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{}},{"Path":"b","ByLen":2,"Int":{}},
         {"Path":"c","Int":{}}]})",
       R"({"a":300,"b":-2,"c":1})", "2cfeff0100000000000000"},
      {"zoom and scale",
       R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{},"Zoom":10},
         {"Path":"b","ByLen":1,"Uint":{},"Zoom":-10},{"Path":"c","ByLen":1,"Uint":{},"Scale":0.5}]})",
       R"({"a":12.34,"b":1.25,"c":3})", "010d06"},
      {"default when missing",
       R"({"Metas":[{"Path":"a","ByLen":1,"Uint":{},"EnDft":7}]})", "{}", "07"},
      {"c string padded and cut",
       R"({"Metas":[{"Path":"a","ByLen":4,"String":{"Codec":"c"}},
         {"Path":"b","ByLen":4,"String":{"Codec":"c"}}]})",
       R"({"a":"ab","b":"abcde"})", "6162000061626364"},
      {"hex and base64 keep bytes before a fault",
       R"({"Metas":[{"Path":"h","String":{"Codec":"hex"}},
         {"Path":"b","String":{"Codec":"base64"}}]})",
       R"({"h":"0aBzz1","b":"AQI*"})", "0a0102"},
      {"codec from a remembered value",
       R"({"Metas":[{"Path":"k","ByLen":0,"NonCode":{},"DpN":"codec"},
         {"Path":"s","String":{"Codec":"raw","CodeField":"codec"}}]})",
       R"({"k":"hex","s":"ff"})", "ff"},
      {"length limit",
       R"({"Metas":[{"ByLen":1,"Uint":{},"DpN":"n"},{"Path":"d","LenD":"n","LenDLimit":2,"Bytes":{}}]})",
       R"({"d":"abc"})", "026162"},
      {"back-fill at byte start",
       R"({"Metas":[{"BiLen":12,"Uint":{},"DpN":"size"},{"Path":"x","BiLen":4,"Uint":{}},
         {"Path":"d","LenD":"size","Bytes":{}}]})",
       R"({"x":5,"d":"\u0001\u0002\u0003"})", "0350010203"},
      {"back-fill keeps a default's neighbours",
       R"({"Metas":[{"BiLen":4,"Uint":{},"EnDft":15,"DpN":"size"},
         {"Path":"x","BiLen":4,"Uint":{}},{"Path":"d","LenD":"size","Bytes":{}}]})",
       R"({"x":10,"d":"ab"})", "a26162"},
      {"hex join",
       R"({"Metas":[{"Path":"j","Join":{"Metas":[{"ByLen":1,"String":{"Codec":"hex"}},
         {"ByLen":2,"String":{"Codec":"hex"}}]}}]})",
       R"({"j":"0a0b0c"})", "0a0b0c"},
      {"hex join runs out",
       R"({"Metas":[{"Path":"j","Join":{"Metas":[{"ByLen":1,"String":{"Codec":"hex"}},
         {"ByLen":2,"String":{"Codec":"hex"}}]}}]})",
       R"({"j":"0a"})", "0a0000"},
      {"split join skips remembered member",
       R"({"Metas":[{"Path":"j","Join":{"Split":"-","Metas":[
         {"ByLen":1,"Uint":{}},{"ByLen":1,"Uint":{},"DpN":"x","EnDft":9},{"ByLen":1,"Uint":{}}]}}]})",
       R"({"j":"1-3"})", "010903"},
      {"array len pads with null",
       R"({"Metas":[{"Path":"a","Array":{"Len":3,"Meta":{"ByLen":1,"Uint":{}}}}]})",
       R"({"a":[1,2,3,4]})", "010203"},
      {"array len 3 from two",
       R"({"Metas":[{"Path":"a","Array":{"Len":3,"BytesLen":5,"Meta":{"ByLen":1,"Uint":{},"EnDft":9}}}]})",
       R"({"a":[1,2]})", "0102090000"},
      {"array count back-filled", R"({"Metas":[{"ByLen":1,"Uint":{},"DpN":"n"},
         {"Path":"a","Array":{"LenD":"n","Join":",","Meta":{"ByLen":1,"Uint":{}}}}]})",
       R"({"a":"4,5"})", "020405"},
      {"oneof by translated code",
       R"({"Metas":[{"Path":"name","ByLen":1,"Uint":{},"Trans":{"0":"Ping","Ping":0,"2":"Call","Call":2},"DpN":"t"},
         {"Path":"data","OneOf":{"TypeField":"t","Metas":{"2":{"ByLen":1,"Uint":{}},"Call":{"ByLen":2,"Uint":{}}}}}]})",
       R"({"name":"Call","data":7})", "0207"},
      {"struct composite padded",
       R"({"Metas":[{"Path":"s","ByLen":3,"Struct":{"Metas":[{"Path":"a","ByLen":1,"Uint":{}}]}},
         {"Path":"b","ByLen":1,"Uint":{}}]})",
       R"({"s":{"a":1},"b":2})", "01000002"},
      {"union remembers later members",
       R"({"Metas":[{"Path":"u","Union":{"Metas":[{"ByLen":1,"Uint":{}},
         {"Struct":{"Metas":[{"BiLen":4,"Uint":{},"DpN":"lo"}]}}]}},
         {"NonCode":{},"Path":"x"},{"Path":"lo","ByLen":1,"Uint":{},"EnRefField":"lo"}]})",
       R"({"u":33})", "2101"},
      {"refs and bytesjoin",
       R"({"Metas":[{"Path":"r","Refs":{"b":{"ByLen":1,"Uint":{}}},"Ref":{"Key":"b"}},
         {"Path":"bj","BytesJoin":{"Metas":[]}}]})",
       R"({"r":5,"bj":"a0b1"})", "05a0b1"},
      {"float32 and bool",
       R"({"Metas":[{"Path":"f","Float32":{}},{"Path":"b","Bool":{}}]})",
       R"({"f":0.1,"b":"true"})", "cdcccc3d01"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Layout l = MustLayout(tc.layout);
    // EXPECT lets the later rows run after a mismatch, and the trace above tells which row failed.
    EXPECT_EQ(HexOf(EncodeStruct(l, J(tc.input))), tc.want);
  }
}

// The 12-bit size starts in the middle of a byte and is known only once the data behind it is
// written. Patching it must leave the low nibble, which belongs to x, as it was.
TEST(EncodeStruct, BackFillInsideAByte) {
  Layout l = MustLayout(
      R"({"Metas":[{"Path":"x","BiLen":4,"Uint":{}},{"BiLen":12,"Uint":{},"DpN":"size"},
    {"Path":"d","LenD":"size","Bytes":{}}]})");
  // The text has 18 letters, so size becomes 0x012: its low nibble 2 shares a byte with x = 0xa,
  // giving 0x2a, and the remaining 0x01 fills the second byte. Two header bytes plus 18 make 20.
  Result<Bytes> out =
      EncodeStruct(l, J(R"({"x":10,"d":"abcdefghijklmnopqr"})"));
  // ASSERT is needed here because the lines below dereference the result and index its first two
  // bytes.
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 20u);
  EXPECT_EQ((*out)[0], 0x2a);
  EXPECT_EQ((*out)[1], 0x01);
  // The same 4 + 12 bits, but size now has a Path, so the decoder puts it in the output where it
  // can be compared.
  Layout back = MustLayout(
      R"({"Metas":[{"Path":"x","BiLen":4,"Uint":{}},{"Path":"size","BiLen":12,"Uint":{}}]})");
  EXPECT_EQ(Dump(DecodeStruct(back, *out).value), R"({"size":18,"x":10})");
}

TEST(EncodeStruct, JoinLayoutFaults) {
  // Each row passes the check of the row before it: the second is a String but not hex, the third
  // is hex but has no length.
  const struct {
    const char* member;
    const char* message;
  } cases[] = {
      {R"({"ByLen":1,"Uint":{}})", "join only support string"},
      {R"({"ByLen":1,"String":{"Codec":"base64"}})",
       "join only support codec hex"},
      {R"({"String":{"Codec":"hex"}})",
       "join string ByLen > 0 or LenD != \"\" "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    // The member is spliced in as the only entry of a Join without Split, the form in which these
    // three rules apply.
    Layout l =
        MustLayout(std::string(R"({"Metas":[{"Path":"j","Join":{"Metas":[)") +
                   tc.member + "]}}]}");
    Result<Bytes> r = EncodeStruct(l, J(R"({"j":"0a0b"})"));
    // Reading error() makes sense only on a failed result, so a success must end the test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalidConfiguration);
    EXPECT_EQ(r.error().message, tc.message);
  }
}

// Two arrays walk the same items: the first writes id and len for each, the second writes the
// bodies. The count and every len come before the bytes they describe and are filled in
// afterwards.
TEST(EncodeMap, HeadersThenBodiesRoundTrip) {
  Layout l = MustLayout(R"({"Metas":[
    {"ByLen":1,"Uint":{},"DpN":"count"},
    {"Path":"items","Array":{"LenD":"count","LensDpN":"len","Meta":{"Struct":{"Metas":[
       {"Path":"id","ByLen":1,"Uint":{}},{"ByLen":1,"Uint":{},"DpN":"len"}]}}}},
    {"Path":"items","LensArray":{"LensD":"len","Meta":{"Struct":{"Metas":[
       {"Path":"body","LenD":"len","String":{"Codec":"hex"}}]}}}}]})");
  Value in = J(
      R"({"items":[{"id":1,"body":"aa"},{"id":2,"body":"bbcc"},{"id":3,"body":""}]})");
  Result<Bytes> out = EncodeMap(l, in);
  // 03 is the count, 01 01, 02 02 and 03 00 are the id and len pairs, and aa and bbcc are the
  // bodies; the empty third body adds no bytes.
  EXPECT_EQ(HexOf(out), "03010102020300aabbcc");
  ASSERT_TRUE(out);
  EXPECT_EQ(
      Dump(DecodeMap(l, *out).value),
      R"({"items":[{"body":"aa","id":1},{"body":"bbcc","id":2},{"body":"","id":3}]})");
}

TEST(EncodeMap, WholeInputForMessageFieldsAndTranslation) {
  Layout l = MustLayout(R"({"Metas":[
    {"NonCode":{},"DeDft":1,"DpN":"up"},
    {"Path":"name","ByLen":1,"Uint":{},"DeT":{"3":"Call"},"EnT":{"Call":5},"DpN":"msg_id"},
    {"ByLen":1,"Uint":{},"DpN":"size"},
    {"LenD":"size","OneOf":{"TypeField":"msg_id","Metas":{
       "5":{"Map":{"Metas":[{"Path":"data.level","ByLen":1,"Uint":{}}]}}}}}]})");
  // EnT turns Call into 5, which is written and also picks member "5" of the OneOf. The Map inside
  // gets the whole input, so data.level is found from the root; its single byte 07 sets size to 1.
  EXPECT_EQ(HexOf(EncodeMap(l, J(R"({"name":"Call","data":{"level":7}})"))),
            "050107");
  // A list has no paths, so name is null and encodes as 0. No OneOf member has that key, nothing
  // is written for it, and size stays 0.
  EXPECT_EQ(HexOf(EncodeMap(l, J("[1,2]"))), "0000");
}

}  // namespace
}  // namespace vek::bin
