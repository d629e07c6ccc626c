#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "messages/data_sync_msg.pb.h"
#include "messages/encode.h"
#include "messages/location_msg.pb.h"

namespace vek {
namespace {

// Reflection over a map field syncs the map into its repeated form lazily,
// from const access. Several readers of one freshly decoded message must all
// see the same entries, and the layout of map fields in this build must be
// the one of the protobuf library (a mismatch crashes here at once).
TEST(EncodeConcurrencyTest, SharedMessagesWithMapsEncodeFromManyThreads) {
  location::TagPosDataMsg pos;
  pos.set_id(7);
  for (uint64_t anchor = 1; anchor <= 16; ++anchor) {
    (*pos.mutable_anchors())[anchor].set_mc(static_cast<float>(anchor));
  }
  location::TagPosDataMsg decoded;
  ASSERT_TRUE(decoded.ParseFromString(pos.SerializeAsString()));

  // Invalid text cannot come from decoding: this one is built in place.
  data_sync_msg::ParamMsg bad;
  (*bad.mutable_tags())[3].set_name("ok");
  (*bad.mutable_tags())[4].set_name("\x80");

  constexpr int kThreads = 4;
  std::vector<std::string> encoded(kThreads);
  std::vector<std::string> findings(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const location::TagPosDataMsg& shared_pos = decoded;
      const data_sync_msg::ParamMsg& shared_bad = bad;
      auto out = EncodeChecked(shared_pos);
      if (out) encoded[t] = *out;
      if (auto field = FindInvalidUtf8(shared_bad)) findings[t] = *field;
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    location::TagPosDataMsg back;
    ASSERT_TRUE(back.ParseFromString(encoded[t]));
    EXPECT_EQ(back.anchors_size(), 16);
    EXPECT_FLOAT_EQ(back.anchors().at(9).mc(), 9.0f);
    EXPECT_NE(findings[t].find("tags["), std::string::npos) << findings[t];
    EXPECT_NE(findings[t].find(".value.name"), std::string::npos)
        << findings[t];
  }
}

}  // namespace
}  // namespace vek
