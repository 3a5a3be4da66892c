// Test support: a pre-encoded video source without a display. It draws a moving synthetic
// picture, encodes it with a real H.264 chain (the distribution's OpenH264 unless a registry is
// given) at the stream's pace, and honours bitrate changes and key-frame requests, so that
// session tests can run the pre-encoded path end to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/encode/encode.h"
#include "agent/session/preencoded.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::testing {

inline const base::Error ErrVideoStreamClosed = base::Error::New("test video stream: closed");

struct VideoStreamOptions {
  int64_t Width = 640;   // even
  int64_t Height = 360;  // even
  double FPS = 30;
  int64_t BitrateBps = 1'500'000;
  // Run returns null after this many samples; 0: it runs until its context ends.
  int64_t Frames = 0;
  // Where the chain is opened; none: a registry of its own with the distribution's OpenH264.
  const encode::Registry* Encoders = nullptr;
  base::Clock* Clock = &base::SystemClock();  // paces the frames
};

class VideoStream final : public session::VideoStream {
 public:
  // Opens the chain at the configured size.
  static base::Result<std::shared_ptr<VideoStream>> New(VideoStreamOptions opt = {});
  ~VideoStream() override;

  base::Error Close() override;
  void RequestKeyframe() override;
  // Fails with the chain's error, with the sample function's error, and with
  // ErrVideoStreamClosed after Close; returns ctx's error when ctx ends.
  base::Error Run(const base::Context& ctx, SampleFunc onSample, ResizeFunc onResize) override;
  void SetBitrate(int64_t bps) override;
  std::pair<int64_t, int64_t> Size() override;

  // The picture takes this size from the next frame on; the stream reports it through its
  // resize function and starts again with a key frame.
  void Resize(int64_t w, int64_t h);

  struct Record {
    std::vector<int64_t> Bitrates;  // every SetBitrate, in order
    int64_t KeyframeRequests = 0;
    int64_t KeyFrames = 0;  // samples holding an IDR slice
    int64_t Samples = 0;
    int64_t Closes = 0;
  };
  Record Stats() const;

 private:
  VideoStream(VideoStreamOptions opt, std::unique_ptr<encode::Registry> own,
              std::unique_ptr<encode::Chain> chain);

  const VideoStreamOptions opt_;
  const std::unique_ptr<encode::Registry> own_;
  const std::unique_ptr<encode::Chain> chain_;
  std::atomic<bool> keyframe_{false};
  mutable std::mutex mu_;
  int64_t w_, h_;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  Record rec_;           // guarded by mu_
};

}  // namespace kestrova::testing
