// The viewer's end of the media path: a connection of the webrtcbin stack that receives the
// host's video, depayloads and decodes it, and hands every picture to its owner with the
// monotonic time it came out of the decoder. It runs on its own, so that it may sit in another
// process (on another network) than the host, signalled by its owner.
//
// Nothing here is part of the program: it plays the viewer for tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/webrtc/gst/testdecode.h"
#include "platform/webrtc/stack.h"

namespace kestrova::mediapath {

struct ViewerOptions {
  // Gather on loopback only; otherwise on every interface of the process's network.
  bool Loopback = true;
  // How long received packets wait for late and resent ones. A browser's jitter buffer adapts
  // to next to nothing on loopback; the stack's fixed default (200 ms) would be counted as the
  // host's latency.
  base::Duration ReceiveLatency = base::milliseconds(10);
  // The viewer's local candidates, in order, once ReleaseCandidates was called (those gathered
  // before are held until then). On the connection's event thread.
  std::function<void(const webrtc::Candidate&)> OnCandidate;
  // Called on the viewer's task with every decoded picture and the monotonic time (of Clock)
  // it was decoded at.
  std::function<void(const webrtc::DecodedPicture&, base::Duration decodedAt)> OnPicture;
  base::Clock* Clock = &base::SystemClock();
};

class ViewerEnd {
 public:
  // Makes the connection and the decoder, and starts reading and decoding on tasks of their
  // own until Stop.
  static base::Result<std::unique_ptr<ViewerEnd>> New(ViewerOptions opts);
  ~ViewerEnd();
  ViewerEnd(const ViewerEnd&) = delete;
  ViewerEnd& operator=(const ViewerEnd&) = delete;

  // Takes the host's offer and returns the answer, set as the local description.
  base::Result<std::string> Answer(const base::Context& ctx, const std::string& offer);
  // From now on local candidates go to OnCandidate, the held ones first.
  void ReleaseCandidates();
  base::Error AddCandidate(const webrtc::Candidate& c);

  // Access units received and pictures decoded so far.
  uint64_t Received() const;
  uint64_t Decoded() const;
  // Stops reading and closes the connection; the first error a task ended with, if any.
  // Idempotent.
  base::Error Stop();

  struct State;

 private:
  explicit ViewerEnd(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kestrova::mediapath
