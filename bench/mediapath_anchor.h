// The anchor bench_mediapath measures against: the same stamped screen through a bare
// pipeline a user could build by hand from the distribution's GStreamer plugins (screen grab,
// colour conversion to 4:2:0 as a browser decodes it, the x264 encoder tuned for low latency,
// RTP over loopback UDP without a jitter buffer, the libav decoder), with every decoded picture
// handed back with the monotonic time it came out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "platform/webrtc/gst/testdecode.h"

namespace bench {

struct AnchorOptions {
  int FPS = 30;
  int BitrateKbps = 6000;
  // Called on the receiving pipeline's streaming thread.
  std::function<void(const kestrova::webrtc::DecodedPicture&, kestrova::base::Duration)> OnPicture;
};

class Anchor {
 public:
  // The plugins the anchor needs that this machine lacks, with the packages that bring them
  // ("" when all are there). Initialises GStreamer.
  static std::string Missing();
  // Grabs the display named by DISPLAY.
  static kestrova::base::Result<std::unique_ptr<Anchor>> Start(AnchorOptions opts);
  ~Anchor();
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;
  void Stop();

  struct State;

 private:
  explicit Anchor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace bench
