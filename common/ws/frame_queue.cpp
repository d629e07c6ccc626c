#include "common/ws/frame_queue.h"

namespace vek::ws {

void FrameQueue::PopFront() {
  bytes_ -= frames_.front().data->size();
  frames_.pop_front();
}

void FrameQueue::Push(FrameData data, int64_t now_sec) {
  if (!frames_.empty() && Stale(frames_.front().sec, now_sec)) {
    PopFront();
    ++dropped_;
  }
  // The new frame always stays, even one larger than the byte bound alone.
  while (!frames_.empty() &&
         (frames_.size() >= kMaxFrames || bytes_ + data->size() > kMaxBytes)) {
    PopFront();
    ++dropped_;
  }
  bytes_ += data->size();
  frames_.push_back(Frame{std::move(data), now_sec});
}

FrameData FrameQueue::Pick(int64_t now_sec) {
  FrameData last;  // the newest stale frame taken so far
  while (!frames_.empty()) {
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.data->size();
    if (last) ++dropped_;
    if (!Stale(f.sec, now_sec)) return std::move(f.data);
    last = std::move(f.data);
  }
  return last;
}

}  // namespace vek::ws
