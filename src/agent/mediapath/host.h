// The host's end of the media path: the duplication capturer on the display server named by
// DISPLAY, the video pipeline with its redaction, the encoder chain on the software H.264
// encoder, and the host's WebRTC peer on the webrtcbin stack. It runs on its own, so that the
// viewer may sit in another process (on another network), signalled by its owner.
//
// Nothing here is part of the program: the session core joins the same pieces in production.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/capture/rect.h"
#include "agent/encode/encode.h"
#include "agent/media/pipeline/pipeline.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/webrtc/stack.h"

namespace kestrova::mediapath {

// Hooks on the host's working threads, for a benchmark's accounting of where the time goes.
// Each runs on the thread doing the work, so a hook may read that thread's CPU clock.
class Probe {
 public:
  virtual ~Probe() = default;
  // On the capturer's worker, after each frame it handed out.
  virtual void Captured() {}
  // On the pipeline's loop, around each encode and each sample handed to the peer.
  virtual void EncodeBegin() {}
  virtual void EncodeEnd() {}
  virtual void SendBegin() {}
  virtual void SendEnd() {}
  // On the pipeline's loop, around each (re)configuration of the encoder (where the encoder
  // may start its threads).
  virtual void ReconfigureBegin() {}
  virtual void ReconfigureEnd() {}
};

struct HostOptions {
  // Rectangles of the screen (root coordinates) kept out of the picture.
  std::vector<capture::Rect> Protected;
  // The encoder's starting bit rate, bits per second; it stays there unless FollowEstimate.
  int64_t BitrateBps = 6'000'000;
  int64_t FPS = 30;
  // The encoder's threads (0: its default) and the pipeline's conversion workers (0: its
  // default).
  int64_t EncoderThreads = 0;
  int64_t CSCWorkers = 0;
  mediapath::Probe* Probe = nullptr;
  // Gather on loopback only; otherwise on every interface of the process's network.
  bool Loopback = true;
  // The congestion controller's ceiling (0: the peer's default).
  int64_t MaxBitrate = 20'000'000;
  webrtc::Options::Congestion Congestion = webrtc::Options::Congestion::kDelayAndLoss;
  // The encoder's targets come from the session's quality controller fed with the
  // connection's estimate, as in a session; otherwise the pipeline keeps its defaults and the
  // encoder BitrateBps.
  bool FollowEstimate = false;
  // The host's local candidates, in order, once ReleaseCandidates was called (those gathered
  // before are held until then). On the peer's event task.
  std::function<void(const webrtc::Candidate&)> OnCandidate;
  base::Clock* Clock = &base::SystemClock();
};

class HostEnd {
 public:
  // Opens the capturer, the encoder chain and the peer. Nothing is sent before Connect.
  static base::Result<std::unique_ptr<HostEnd>> New(HostOptions opts);
  ~HostEnd();
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  // The offer for the viewer; once.
  base::Result<std::string> Offer(const base::Context& ctx);
  // From now on local candidates go to OnCandidate, the held ones first.
  void ReleaseCandidates();
  // The viewer's answer, and its candidates (held by the peer until the answer is set).
  base::Error SetAnswer(const std::string& sdp);
  base::Error AddCandidate(const webrtc::Candidate& c);
  // Waits until the connection is up and the viewer's certificate is the one its answer
  // names, then starts the pipeline on a task of its own until Stop.
  base::Error Connect(const base::Context& ctx);

  // The connection's send-side estimator (null before the connection was made).
  std::shared_ptr<webrtc::Estimator> Estimator() const;
  pipeline::Metrics Metrics() const;
  encode::Stats EncoderStats() const;
  // Stops the pipeline and closes the connection; the first error a task ended with, if any.
  // Idempotent.
  base::Error Stop();

  struct State;

 private:
  explicit HostEnd(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kestrova::mediapath
