// Picture: an 8-bit RGBA raster (straight, not premultiplied, alpha), rows top
// to bottom, 4 bytes per pixel and no padding between rows. Move-only: a copy
// of a picture of several hundred megabytes is never made by accident (Clone
// makes one on purpose).
//
// Every picture of the raster pipeline is created through Picture::New, which
// refuses sizes over the pixel budget before allocating anything. A Picture
// is a plain value: distinct pictures may be used from different threads,
// and distinct rows of one picture may be written concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/core/error.h"

namespace vek::space_map::image {

// At most this many pixels per decoded, warped, resized or padded picture
// (1 GiB of RGBA).
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;

// Ok when a width x height picture fits the budget (both sides at least 0);
// otherwise code 53 "image too large: <w> x <h> pixels".
Status CheckPixelBudget(int64_t width, int64_t height);

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kTransparent{};

// Frees a picture's pixels and counts them out of LivePictureBytes.
struct PixelsDeleter {
  int64_t bytes;
  void operator()(uint8_t* p) const;
};

class Picture {
 public:
  // An empty 0 x 0 picture.
  Picture() = default;
  Picture(Picture&& other) noexcept;
  Picture& operator=(Picture&& other) noexcept;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // A width x height picture filled with `fill`. Fails with code 53 over the
  // pixel budget (nothing allocated) and with code 50 when memory runs out.
  static Result<Picture> New(int64_t width, int64_t height,
                             Rgba fill = kTransparent);
  // Like New, but the pixels are left uninitialised for a caller that writes
  // every one of them (a decoder, a resampler).
  static Result<Picture> NewUninitialised(int64_t width, int64_t height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }

  uint8_t* Row(int y) {
    return data_.get() + static_cast<size_t>(y) * stride();
  }
  const uint8_t* Row(int y) const {
    return data_.get() + static_cast<size_t>(y) * stride();
  }
  std::span<uint8_t> Bytes() {
    return {data_.get(), stride() * static_cast<size_t>(height_)};
  }
  std::span<const uint8_t> Bytes() const {
    return {data_.get(), stride() * static_cast<size_t>(height_)};
  }

  // One pixel; (x, y) must lie inside the picture.
  Rgba At(int x, int y) const;
  void Set(int x, int y, Rgba c);

  // Every pixel set to `c`.
  void Fill(Rgba c);

  // A width x height picture holding this picture's pixels from (x, y) on;
  // pixels of the rectangle outside this picture are transparent. Fails as
  // New does.
  Result<Picture> Crop(int64_t x, int64_t y, int64_t width,
                       int64_t height) const;

  // Draws `src` with its top-left corner at (x, y) of this picture, clipped
  // to this picture: the source replaces the destination pixels (8-bit RGBA
  // into 8-bit RGBA leaves nothing to dither, so this is an exact copy).
  void Draw(const Picture& src, int64_t x, int64_t y);

  // A deep copy.
  Result<Picture> Clone() const;

  // Drops the pixels now: the picture becomes empty.
  void Release();

  using Pixels = std::unique_ptr<uint8_t[], PixelsDeleter>;

 private:
  Picture(int width, int height, Pixels data)
      : width_(width), height_(height), data_(std::move(data)) {}

  int width_ = 0;
  int height_ = 0;
  Pixels data_;
};

// The bytes of the pixels of every picture alive in the process, and the
// most there were at once since the last ResetPeakPictureBytes: what the
// decoding budget is measured against. Thread-safe.
int64_t LivePictureBytes();
int64_t PeakPictureBytes();
void ResetPeakPictureBytes();

// Test hook: when set, called with the size of every picture allocation that
// passed the budget, just before the memory is taken. Not for production use;
// set it only while no other thread creates pictures.
using AllocationHook = void (*)(int64_t width, int64_t height);
void SetAllocationHookForTesting(AllocationHook hook);

}  // namespace vek::space_map::image
