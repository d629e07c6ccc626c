// The decoding budget on the road of uploaded pictures: what the gate admits,
// what the pictures really hold, and what is refused before decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/geo/mercator.h"
#include "internal/space_map/logic/image/codec.h"
#include "internal/space_map/logic/image/cost.h"
#include "internal/space_map/logic/image/test_images.h"
#include "internal/space_map/logic/image_source.h"
#include "internal/space_map/model/reference_point.h"

namespace vek::space_map {
namespace {

using namespace std::chrono_literals;
using image::fixtures::Pattern;
using image::fixtures::PngKind;
using image::fixtures::WritePng;

constexpr int kSide = 1024;

SpaceMapSourceWithFile Source(std::string bytes) {
  SpaceMapSourceWithFile s;
  s.source.uid = "src_1";
  s.source.properties = Json::object();
  const int64_t size = static_cast<int64_t>(bytes.size());
  s.file = UploadFile{std::make_shared<std::istringstream>(std::move(bytes)),
                      "plan.png", size};
  return s;
}

// What the road of a kSide x kSide picture without corners is admitted for.
int64_t SideCost() {
  const auto c = geo::CalImageCoordinates(kReferenceLng, kReferenceLat,
                                          kSide / 100.0, kSide / 100.0);
  return MustValue(
      image::RasterJobBytes(kSide, kSide, image::Corners(c.begin(), c.end())));
}

utils::AdmissionLimits Limits(int64_t bytes, int jobs, int waiting = 8) {
  return {.memory_bytes = bytes,
          .max_jobs = jobs,
          .max_waiting = waiting,
          .max_wait = 1h};
}

// Invariant: however many large pictures arrive at once, the pixels alive in
// the process (counted at every picture's allocation and release) and the
// bytes the gate admitted stay within the gate's budget; the uploads wait
// their turn (the clock never moves, so none times out) and all succeed.
// Each upload hands its tiles on (as the map service's write does) before
// the next may start.
TEST(ImageBudgetTest, ParallelLargeUploadsStayWithinTheBudget) {
  const std::string png = WritePng(Pattern(kSide, kSide), PngKind::kRgb8);
  const int64_t cost = SideCost();
  FakeClock clock;
  // Room for one road at a time, though three may run.
  utils::AdmissionGate gate(Limits(cost, 3), clock);
  const int64_t before = image::LivePictureBytes();
  image::ResetPeakPictureBytes();
  std::atomic<int> succeeded{0};
  {
    std::vector<std::jthread> uploads;
    for (int i = 0; i < 3; ++i) {
      uploads.emplace_back([&] {
        auto out = processRasterSource(Context(), Source(png), gate);
        if (!out || out->source.Tiles.empty() || !out->source.admission) return;
        ++succeeded;
      });
    }
  }
  EXPECT_EQ(succeeded.load(), 3);
  const int64_t peak = image::PeakPictureBytes() - before;
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, cost);
  const utils::AdmissionStats s = gate.Stats();
  EXPECT_LE(s.peak_bytes, cost);
  EXPECT_EQ(s.peak_jobs, 1);
  EXPECT_EQ(s.admitted, 3);
  EXPECT_EQ(s.bytes_in_use, 0);
}

// The tiles stay counted until they are handed on; a second large source of
// the same request that cannot fit beside them is refused at once.
TEST(ImageBudgetTest, TilesStayCountedUntilHandedOn) {
  const std::string png = WritePng(Pattern(kSide, kSide), PngKind::kRgb8);
  const int64_t cost = SideCost();
  FakeClock clock;
  utils::AdmissionGate gate(Limits(cost, 2), clock);
  auto first = processRasterSource(Context(), Source(png), gate);
  ASSERT_TRUE(first) << first.error().ToString();
  int64_t tile_bytes = 0;
  for (const auto& t : first->source.Tiles) tile_bytes += t.Data.size();
  EXPECT_GT(tile_bytes, 0);
  EXPECT_EQ(gate.Stats().bytes_in_use, tile_bytes);
  EXPECT_EQ(gate.Stats().jobs, 0);
  auto second = processRasterSource(Context(), Source(png), gate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, Code::kInvalidParameter);
  EXPECT_TRUE(second.error().message.find("this request holds") !=
              std::string::npos)
      << second.error().message;
  first->source.admission.reset();
  EXPECT_EQ(gate.Stats().bytes_in_use, 0);
  EXPECT_TRUE(processRasterSource(Context(), Source(png), gate));
}

int64_t g_allocated = 0;

// Refused before a pixel is decoded: nothing allocated, nothing admitted.
TEST(ImageBudgetTest, RefusalsComeBeforeDecoding) {
  const std::string png = WritePng(Pattern(kSide, kSide), PngKind::kRgb8);
  const std::string patched_jpeg = image::fixtures::PatchJpegSize(
      image::fixtures::WriteJpeg(Pattern(64, 48), 90,
                                 image::fixtures::JpegKind::kRgb),
      16000, 16000);
  const int64_t cost = SideCost();
  FakeClock clock;
  const struct {
    const char* name;
    std::string bytes;
    int64_t budget;
    Code code;
    const char* message;  // prefix
  } cases[] = {
      {"a road larger than the whole budget", png, cost - 1,
       Code::kInvalidParameter, "image too large: needs "},
      {"a jpeg whose header was enlarged", patched_jpeg, cost,
       Code::kInvalidParameter, "JPEG data too short for 16000 x 16000 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::AdmissionGate gate(Limits(c.budget, 2), clock);
    g_allocated = 0;
    image::SetAllocationHookForTesting(
        [](int64_t w, int64_t h) { g_allocated += w * h; });
    auto got = processRasterSource(Context(), Source(c.bytes), gate);
    image::SetAllocationHookForTesting(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_TRUE(got.error().message.starts_with(c.message))
        << got.error().message;
    EXPECT_EQ(g_allocated, 0);
    EXPECT_EQ(gate.Stats().admitted, 0);
  }
}

// A caller that cannot wait is refused with 63 and holds nothing.
TEST(ImageBudgetTest, NoRoomToWaitIsBusy) {
  FakeClock clock;
  utils::AdmissionGate gate(Limits(int64_t{1} << 40, 1, 0), clock);
  auto held = gate.Acquire(1, "other");
  ASSERT_TRUE(held);
  const std::string png = WritePng(Pattern(64, 64), PngKind::kRgb8);
  auto small = processImageSource(Context(), Source(png), "/r", gate);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, Code::kServerBusy);
  auto large = processRasterSource(Context(), Source(png), gate);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, Code::kServerBusy);
  held->Release();
  EXPECT_TRUE(processImageSource(Context(), Source(png), "/r", gate));
  EXPECT_EQ(gate.Stats().bytes_in_use, 0);
}

}  // namespace
}  // namespace vek::space_map
