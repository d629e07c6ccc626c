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

  // Hard bound on queued frames: a client whose connection stalls while
  // frames keep arriving faster than they go stale loses its oldest ones.
  static constexpr size_t kMaxFrames = 512;

  // Drops the oldest frame when it is stale (at most one per call; the
  // oldest one anyway at kMaxFrames), then appends `data` stamped `now_sec`.
  void Push(FrameData data, int64_t now_sec);

  // The next frame to write: stale frames from the front are dropped and
  // the first fresh one is taken; when all are stale the newest stale one is
  // taken. nullptr when the queue is empty.
  FrameData Pick(int64_t now_sec);

  size_t size() const { return frames_.size(); }
  void Clear() { frames_.clear(); }

 private:
  struct Frame {
    FrameData data;
    int64_t sec;
  };
  std::deque<Frame> frames_;
};

}  // namespace vek::ws
