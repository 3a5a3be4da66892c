// A session's video from a source of already encoded H.264 instead of screen capture and
// encoding: the source interface the host configuration's factory returns, and the bridge that
// feeds its samples to the peer under the session's quality policy and presents it as one
// monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "agent/capture/monitor.h"
#include "agent/media/pipeline/pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::session {

// A source of H.264 access units (Annex B) that replaces capture and encoding.
class VideoStream {
 public:
  // Receives one access unit and the time it occupies on the media clock. An error goes back
  // to the stream, which decides whether to stop.
  using SampleFunc = std::function<base::Error(std::span<const uint8_t> au, base::Duration d)>;
  // Told the new picture size whenever it changes.
  using ResizeFunc = std::function<void(int64_t width, int64_t height)>;

  virtual ~VideoStream() = default;
  virtual base::Error Close() = 0;
  // The next access unit should be a key frame.
  virtual void RequestKeyframe() = 0;
  // Produces samples until ctx ends, the stream ends or fails.
  virtual base::Error Run(const base::Context& ctx, SampleFunc onSample, ResizeFunc onResize) = 0;
  virtual void SetBitrate(int64_t bps) = 0;
  // (width, height) of the pictures now.
  virtual std::pair<int64_t, int64_t> Size() = 0;
};

using VideoFactory = std::function<base::Result<std::shared_ptr<VideoStream>>()>;

// The one monitor a pre-encoded source shows.
inline constexpr char kEncodedScreenName[] = "screen";

inline const base::Error ErrNoStream = base::Error::New("open video stream: no stream");

// The bridge between a VideoStream and the session. Set sink, policy and onScreen before Run;
// they are not changed afterwards. Everything else may be called from any task.
class encodedMedia {
 public:
  explicit encodedMedia(std::shared_ptr<VideoStream> stream, int64_t width, int64_t height);
  encodedMedia(const encodedMedia&) = delete;
  encodedMedia& operator=(const encodedMedia&) = delete;

  std::shared_ptr<pipeline::SampleSink> sink;  // the peer's video track
  std::shared_ptr<pipeline::Policy> policy;    // sets the bitrate, hears every sample
  std::function<void(const pipeline::ScreenInfo&)> onScreen;

  // A one-element copy of the monitor the source shows.
  std::vector<capture::Monitor> monitors() const;
  // (width, height) of that monitor.
  std::pair<int64_t, int64_t> size() const;
  void RequestKeyframe();
  // Applies the policy's bitrate, publishes the screen, runs the stream until it returns, then
  // closes it (once) and returns the stream's result. Once per media.
  base::Error Run(const base::Context& ctx);
  // Closes the stream unless that already happened; later calls return null.
  base::Error Close();

 private:
  void applyBitrate();
  base::Error sample(std::span<const uint8_t> au, base::Duration d);
  void resized(int64_t w, int64_t h);
  void publish();

  const std::shared_ptr<VideoStream> stream_;
  mutable std::mutex mu_;
  capture::Monitor mon_;  // guarded by mu_
  int64_t bitrate_ = 0;   // guarded by mu_
  std::once_flag closeOnce_;
};

// Opens the source: "open video stream: %w" around the factory's error (or what it threw),
// ErrNoStream when it gives nothing, and "video stream size %dx%d: %w" around
// capture::ErrUnavailable, after closing it, for a stream without a positive size.
base::Result<std::shared_ptr<encodedMedia>> openEncoded(const VideoFactory& factory);

}  // namespace kestrova::session
