// Invariant: one parsed layout may be used by several threads at once; each
// call's result equals the result of the same call made alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/bin_to_json/decoder.h"
#include "common/bin_to_json/encoder.h"
#include "common/bin_to_json/test_util.h"
#include "common/core/thread.h"

namespace vek::bin {
namespace {

// Makes one decode and encode alone as the reference, then lets four threads repeat the same round
// trip on the one Layout and compares each result with it.
TEST(SharedLayout, ConcurrentDecodeAndEncode) {
  Layout l = testing::MustLayout(R"({"Metas":[
    {"Refs":{"n":{"ByLen":1,"Uint":{}}},"Path":"a","Ref":{"Key":"n"},"DpN":"t"},
    {"Path":"b","OneOf":{"TypeField":"t","Metas":{"1":{"ByLen":2,"Uint":{}}}}},
    {"Path":"c","Array":{"Meta":{"BiLen":4,"Uint":{},"Trans":{"1":"one"}}}}]})");
  // Byte 1 is remembered as "t", which selects the OneOf entry "1" for the next two bytes; 0x21 is
  // left for the 4-bit elements.
  const Bytes data = {1, 2, 3, 0x21};
  const std::string want = testing::Dump(DecodeMap(l, data).value);
  const Result<Bytes> want_bytes = EncodeMap(l, DecodeMap(l, data).value);
  ASSERT_TRUE(want_bytes);
  constexpr int kThreads = 4;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and must
    // outlive the threads.
    threads.emplace_back([&, t] {
      RunGuarded("codec test", [&] {
        for (int i = 0; i < 200; ++i) {
          DecodeResult r = DecodeMap(l, data);
          Result<Bytes> e = EncodeMap(l, r.value);
          if (testing::Dump(r.value) == want && e && *e == *want_bytes) ++ok[t];
        }
      });
    });
  }
  // Joining comes before the counts are read and before the captured locals go away.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 200) << "thread " << t;
}

}  // namespace
}  // namespace vek::bin
