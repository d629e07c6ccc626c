/*
 * Owns the pixel memory of pictures and the copying between them. Every buffer comes from
 * Allocate, which checks the budget, calls the test hook, takes the memory and counts it; the
 * buffer's deleter counts it out again. The live and peak totals are process-wide atomics, so
 * threads may create and drop pictures at the same time.
 */
#include "internal/space_map/logic/image/picture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace vek::space_map::image {
namespace {

std::atomic<AllocationHook> g_allocation_hook{nullptr};
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};

void CountAllocated(int64_t bytes) {
  const int64_t live = g_live_bytes.fetch_add(bytes) + bytes;
  int64_t peak = g_peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once another thread has recorded as much:
  // with live 300 and a new peak of 400, nothing is stored.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

Result<Picture::Pixels> Allocate(int64_t width, int64_t height) {
  RETURN_IF_ERROR(CheckPixelBudget(width, height));
  if (AllocationHook hook = g_allocation_hook.load()) hook(width, height);
  const int64_t bytes = width * height * 4;
  try {
    Picture::Pixels pixels(new uint8_t[static_cast<size_t>(bytes)],
                           PixelsDeleter{bytes});
    // Counted only after new has succeeded, so a failed allocation leaves the totals untouched.
    CountAllocated(bytes);
    return pixels;
  } catch (const std::bad_alloc&) {
    return Error(Code::kInternalError, "out of memory",
                 fmt::format("picture of {} x {} pixels", width, height));
  }
}

}  // namespace

void PixelsDeleter::operator()(uint8_t* p) const {
  g_live_bytes.fetch_sub(bytes);
  delete[] p;
}

int64_t LivePictureBytes() { return g_live_bytes.load(); }
int64_t PeakPictureBytes() { return g_peak_bytes.load(); }
// Restarts from the live bytes, not zero, since pictures still alive belong to the next peak.
void ResetPeakPictureBytes() { g_peak_bytes.store(g_live_bytes.load()); }

// The limit is inclusive: 16384 x 16384 is exactly 2^28 and passes. Zero sides pass too.
Status CheckPixelBudget(int64_t width, int64_t height) {
  // Each side alone must stay below the budget, so the product cannot
  // overflow.
  if (width < 0 || height < 0 || width > kMaxPixels || height > kMaxPixels ||
      width * height > kMaxPixels) {
    return Errorf(Code::kInvalidParameter, "image too large: {} x {} pixels",
                  width, height);
  }
  return OkStatus();
}

// The source's size is zeroed along with its pointer, so a moved-from picture reads as empty.
Picture::Picture(Picture&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      data_(std::move(other.data_)) {}

Picture& Picture::operator=(Picture&& other) noexcept {
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  data_ = std::move(other.data_);
  return *this;
}

Result<Picture> Picture::NewUninitialised(int64_t width, int64_t height) {
  ASSIGN_OR_RETURN(auto data, Allocate(width, height));
  // The narrowing loses nothing: the budget check has held both sides to 2^28.
  return Picture(static_cast<int>(width), static_cast<int>(height),
                 std::move(data));
}

Result<Picture> Picture::New(int64_t width, int64_t height, Rgba fill) {
  ASSIGN_OR_RETURN(Picture p, NewUninitialised(width, height));
  p.Fill(fill);
  return p;
}

Rgba Picture::At(int x, int y) const {
  const uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Picture::Set(int x, int y, Rgba c) {
  uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void Picture::Fill(Rgba c) {
  if (empty()) return;
  // Four equal bytes, as in kTransparent, allow one memset; otherwise the first row is built and
  // copied down.
  if (c.r == c.g && c.g == c.b && c.b == c.a) {
    std::memset(data_.get(), c.r, Bytes().size());
    return;
  }
  uint8_t* row = Row(0);
  for (int x = 0; x < width_; ++x) {
    std::memcpy(row + static_cast<size_t>(x) * 4, &c, 4);
  }
  for (int y = 1; y < height_; ++y) std::memcpy(Row(y), row, stride());
}

void Picture::Draw(const Picture& src, int64_t x, int64_t y) {
  // The overlap of [x, x + src.width) with [0, width) and likewise down.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + src.width(), width_);
  const int64_t y1 = std::min<int64_t>(y + src.height(), height_);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
  for (int64_t row = y0; row < y1; ++row) {
    // Drawn at x = -30, a 100-pixel-wide source starts at its column 30, and a 50-pixel-wide
    // picture takes 50 pixels per row.
    std::memcpy(Row(static_cast<int>(row)) + x0 * 4,
                src.Row(static_cast<int>(row - y)) + (x0 - x) * 4, bytes);
  }
}

Result<Picture> Picture::Crop(int64_t x, int64_t y, int64_t width,
                              int64_t height) const {
  // A rectangle wholly inside is fully overwritten by Draw, so clearing it first would be wasted
  // work.
  const bool inside =
      x >= 0 && y >= 0 && x + width <= width_ && y + height <= height_;
  ASSIGN_OR_RETURN(Picture out, inside ? NewUninitialised(width, height)
                                       : New(width, height));
  out.Draw(*this, -x, -y);
  return out;
}

Result<Picture> Picture::Clone() const { return Crop(0, 0, width_, height_); }

void Picture::Release() {
  // A second call does nothing: the deleter does not run for a null pointer, so no bytes are
  // counted out twice.
  data_.reset();
  width_ = height_ = 0;
}

void SetAllocationHookForTesting(AllocationHook hook) {
  g_allocation_hook.store(hook);
}

}  // namespace vek::space_map::image
