/*
 * Pins the JSON form of the anchor and tag batch lists. Two tests compare whole lists with golden
 * files; the others state single properties outright, such as zeros that must be written, keys
 * that must be absent and helpers that must agree with the lists, so these still hold if a golden
 * file is regenerated. The checks go through the Json conversion, so they cover the serialized
 * form and not the structs.
 */
#include "internal/iot/protocol/kx/batch_metas/batch_metas.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vek::iot::kx {
namespace {

Json ToJson(const std::vector<consts::BatchMeta>& groups) {
  return Json(groups);
}

// Parsed and dumped again, so that the comparison ignores the file's layout
// but still tells 0 from 0.0.
std::string Golden(const char* file) {
  std::ifstream in(std::string(VEK_TESTDATA_DIR) + "/" + file);
  // EXPECT does not leave the function, so a missing file is named here and the parse below still
  // runs, on empty text.
  EXPECT_TRUE(in) << file;
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str()).dump(2);
}

TEST(BatchMetasTest, AnchorBatchesMatchGoldenFile) {
  EXPECT_EQ(ToJson(AnchorBatches()).dump(2), Golden("anchor_batches.json"));
}

TEST(BatchMetasTest, TagBatchesMatchGoldenFile) {
  EXPECT_EQ(ToJson(TagBatches()).dump(2), Golden("tag_batches.json"));
}

TEST(BatchMetasTest, AnchorAntennaGroupWritesPresentZeros) {
  // Copied, because the list is a temporary and a reference into it would dangle.
  Json g = Json(AnchorBatches()).at(2);
  EXPECT_FALSE(g.contains("debug"));
  const Json& tx = g.at("fields").at(0);
  const Json& delay = g.at("fields").at(1);
  ASSERT_EQ(tx.at("name"), "txPower");
  ASSERT_EQ(delay.at("name"), "antennaDelay");
  for (const Json* f : {&tx, &delay}) {
    ASSERT_TRUE(f->at("valueMeta").contains("min"));
    // The value comparison alone would also accept 0.0.
    EXPECT_TRUE(f->at("valueMeta").at("min").is_number_integer());
    EXPECT_EQ(f->at("valueMeta").at("min"), 0);
  }
  EXPECT_FALSE(tx.contains("debug"));
  EXPECT_EQ(delay.at("debug"), true);
  EXPECT_FALSE(delay.contains("checked"));
}

TEST(BatchMetasTest, StaticFrequencyHasOnlyNameTypeAndChecked) {
  Json f = Json(TagBatches()).at(0).at("fields").at(1);
  // Comparing the whole object makes an additional key fail too.
  EXPECT_EQ(f, Json::parse(R"({"name":"staticFrequency","valueType":"custom",
                               "checked":true})"));
}

TEST(BatchMetasTest, OnlyTagGroupThreeIsADebugGroup) {
  Json anchors = Json(AnchorBatches());
  Json tags = Json(TagBatches());
  ASSERT_EQ(anchors.size(), 4u);
  ASSERT_EQ(tags.size(), 4u);
  for (const Json& g : anchors) EXPECT_FALSE(g.contains("debug"));
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      EXPECT_EQ(tags[i].at("debug"), true);
    } else {
      EXPECT_FALSE(tags[i].contains("debug"));
    }
  }
}

TEST(BatchMetasTest, HelpersBuildTheGroupsOfTheLists) {
  const std::vector<consts::BatchMeta> anchors = AnchorBatches();
  const std::vector<consts::BatchMeta> tags = TagBatches();
  EXPECT_EQ(Json(anchorAntennaParam()), Json(anchors[2]));
  EXPECT_EQ(Json(netParamBatchMeta()), Json(anchors[3]));
  EXPECT_EQ(Json(tagLocationParamBatchMeta()), Json(tags[0]));
  EXPECT_EQ(Json(tagAntennaParam()), Json(tags[2]));
  EXPECT_EQ(Json(tagMotionParamBatchMeta()), Json(tags[3]));
}

}  // namespace
}  // namespace vek::iot::kx
