// Which encoded pictures go into the sending queue. A picture refers to the ones before it back
// to the last key frame, so a queue that dropped one picture when full (as the stack's own
// source does) would send the viewer a run of pictures it cannot decode, and with no lost
// packet to report, nothing would ask for the key frame that mends them. Once the queue is
// full, pictures are left out here instead, up to a key frame, which is asked for.
#pragma once

#include <cstdint>

namespace kestrova::webrtc::internal {

class VideoGate {
 public:
  // Pictures left out before a key frame that has not come is asked for again.
  static constexpr int kAskAgainAfter = 30;

  struct Decision {
    bool queue = false;        // the picture goes into the queue
    bool askKeyframe = false;  // the encoder should send a key frame next
  };
  // For each picture in the order they are written: whether it is a key frame, and how many
  // pictures the queue holds of the most it takes.
  Decision Next(bool keyframe, uint64_t queued, uint64_t capacity);

 private:
  // A picture was left out; until a key frame is queued, none can be.
  bool gap_ = false;
  // The key frame asked for was left out too (the queue still full); another is asked for
  // once the queue has room, not at once, where each would be left out like the last.
  bool askWhenRoom_ = false;
  // Pictures left out since the last ask: a request can be lost on its way (the sender may not
  // take one yet), and without a key frame the gap would never end.
  int sinceAsk_ = 0;
};

}  // namespace kestrova::webrtc::internal
