#include "utility/device/pos_anchors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vek::utility {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

Json Pack(std::initializer_list<PosAnchorValues> anchors) {
  PosAnchorsPacker packer(anchors.size());
  for (const auto& a : anchors) packer.Add(a);
  return packer.Take();
}

TEST(PosAnchorsTest, PackedAnchorsExpandToTheDocumentedList) {
  const Json packed = Pack({
      {0x0b0a09080706ull, 0.5f, 700.5f, 2, NAN, 0.987f, kInf, -80.5f},
      // Rounded in single precision: 0.29f x 100 is 28.9999992 in double
      // but 29 in float. Values that are not finite are left out, 0.1f is
      // written 0.1, and a rate beyond the range is clamped.
      {7, 0.1f, 0.1f, -kInf, 0.25f, 0.29f, -70.25f, NAN},
      {1, 0, 0, 0, 0, 3e7f, 0, 0},
  });
  const PosAnchors view(packed);
  EXPECT_TRUE(view.packed());
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view.List(), Json::parse(R"([
      {"uid": "060708090a0b", "rate": 98, "clockOffset": 500000,
       "fpIndex": 700.5, "rssiRx": -80.5, "fpToPeak": 2},
      {"uid": "070000000000", "rate": 29, "clockOffset": 100000,
       "fpIndex": 0.1, "mc": 0.25, "rssiRp": -70.25},
      {"uid": "010000000000", "rate": 2147483647, "clockOffset": 0,
       "fpIndex": 0, "fpToPeak": 0, "mc": 0, "rssiRp": 0, "rssiRx": 0}])"));
  // Field readers agree with the list; a level that is not finite reads 0.
  EXPECT_EQ(view.Uid(0), "060708090a0b");
  EXPECT_EQ(view.RssiRx(0), -80.5);
  EXPECT_EQ(view.RssiRx(1), 0);

  // Copies of the event keep the anchors.
  const Json copy = packed;
  EXPECT_EQ(PosAnchors(copy).List(), view.List());
}

TEST(PosAnchorsTest, OtherValuesAreTakenAsTheyAre) {
  const Json list = Json::parse(R"([{"uid": "a1", "rssiRx": -60.5},
                                     {"uid": 12, "rssiRx": "-61"},
                                     {"rssiRx": null}, 5])");
  const PosAnchors view(list);
  EXPECT_FALSE(view.packed());
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view.List(), list);
  const struct {
    std::string uid;
    double rssi;
  } want[] = {{"a1", -60.5}, {"12", -61}, {"", 0}, {"", 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.Uid(i), want[i].uid);
    EXPECT_EQ(view.RssiRx(i), want[i].rssi);
  }

  // Not a list: no anchors, and the value is handed on unchanged; a binary
  // value that is not packed anchors is not read as such.
  for (const Json& v :
       {Json(), Json::object(), Json("x"), Json::binary({1, 2, 3}),
        Json::binary(std::vector<uint8_t>(PosAnchorsPacker::kRecordSize), 7)}) {
    SCOPED_TRACE(v.type_name());
    const PosAnchors other(v);
    EXPECT_FALSE(other.packed());
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.List(), v);
  }
  EXPECT_TRUE(PosAnchors(Pack({})).empty());
  EXPECT_EQ(PosAnchors(Pack({})).List(), Json::array());
}

}  // namespace
}  // namespace vek::utility
