// The per-client queue of the websocket hub, with its stale-frame rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace vek::ws {

// One encoded text frame, shared by every client of a broadcast.
using FrameData = std::shared_ptr<const std::string>;

// Not thread-safe: the client's mutex guards it.
class FrameQueue {
 public:
  // A frame queued at second t is stale once now > t + 2 (a 2-second-old
  // frame is still fresh).
  static bool Stale(int64_t queued_sec, int64_t now_sec) {
    return queued_sec < now_sec - 2;
  }

  // Hard bounds on what one client holds queued: a client whose connection
  // stalls while frames keep arriving faster than they go stale loses its
  // oldest ones. The bytes bound a client's memory; a reader that keeps up
  // rides out a pause of its writer of a few hundred milliseconds at a
  // steady 50,000 position frames a second without a loss.
  static constexpr size_t kMaxFrames = 16384;
  static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

  // Drops the oldest frame when it is stale (at most one per call), and the
  // oldest ones while the bounds would be passed, then appends `data`
  // stamped `now_sec`.
  void Push(FrameData data, int64_t now_sec);

  // The next frame to write: stale frames from the front are dropped and
  // the first fresh one is taken; when all are stale the newest stale one is
  // taken. nullptr when the queue is empty.
  FrameData Pick(int64_t now_sec);

  size_t size() const { return frames_.size(); }
  size_t bytes() const { return bytes_; }
  void Clear() {
    frames_.clear();
    bytes_ = 0;
  }
  // Frames dropped by Push and Pick since the last call.
  size_t TakeDropped() {
    const size_t n = dropped_;
    dropped_ = 0;
    return n;
  }

 private:
  struct Frame {
    FrameData data;
    int64_t sec;
  };
  void PopFront();

  std::deque<Frame> frames_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

}  // namespace vek::ws
