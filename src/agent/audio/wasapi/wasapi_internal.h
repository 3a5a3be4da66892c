#pragma once

#include "agent/audio/wasapi/wasapi.h"

namespace kestrova::wasapi::internal {

// Lets tests see how much sound waits in a device's ring.
struct Peek {
  static size_t CaptureFrames(Loopback& l);
  static size_t PlaybackFrames(Speakers& s);
};

}  // namespace kestrova::wasapi::internal
