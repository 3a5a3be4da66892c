#include "platform/webrtc/gst/videogate.h"

namespace kestrova::webrtc::internal {

VideoGate::Decision VideoGate::Next(bool keyframe, uint64_t queued, uint64_t capacity) {
  const bool room = queued < capacity;
  if (!gap_) {
    if (room) return {.queue = true};
    gap_ = true;
    askWhenRoom_ = false;
    sinceAsk_ = 0;
    return {.askKeyframe = true};
  }
  if (keyframe) {
    if (room) {
      gap_ = false;
      return {.queue = true};
    }
    askWhenRoom_ = true;
    return {};
  }
  ++sinceAsk_;
  if (room && (askWhenRoom_ || sinceAsk_ >= kAskAgainAfter)) {
    askWhenRoom_ = false;
    sinceAsk_ = 0;
    return {.askKeyframe = true};
  }
  return {};
}

}  // namespace kestrova::webrtc::internal
