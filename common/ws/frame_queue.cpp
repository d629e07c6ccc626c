#include "common/ws/frame_queue.h"

namespace vek::ws {

void FrameQueue::Push(FrameData data, int64_t now_sec) {
  if (!frames_.empty() &&
      (Stale(frames_.front().sec, now_sec) || frames_.size() >= kMaxFrames)) {
    frames_.pop_front();
  }
  frames_.push_back(Frame{std::move(data), now_sec});
}

FrameData FrameQueue::Pick(int64_t now_sec) {
  FrameData last;
  while (!frames_.empty()) {
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    if (!Stale(f.sec, now_sec)) return std::move(f.data);
    last = std::move(f.data);
  }
  return last;
}

}  // namespace vek::ws
