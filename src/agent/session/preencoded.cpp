#include "agent/session/preencoded.h"

#include <exception>
#include <utility>

#include "agent/capture/capture.h"
#include "base/format.h"

namespace kestrova::session {

namespace {

capture::Monitor screenMonitor(int64_t w, int64_t h) {
  capture::Monitor m;
  m.Index = 0;
  m.ID = kEncodedScreenName;
  m.Name = kEncodedScreenName;
  m.W = static_cast<int>(w);
  m.H = static_cast<int>(h);
  m.Scale = 1.0;
  m.Primary = true;
  return m;
}

base::Error thrown(std::string_view what) {
  try {
    throw;
  } catch (const std::exception& e) {
    return base::Errorf("%s failed: %s", what, e.what());
  } catch (...) {
    return base::Errorf("%s failed", what);
  }
}

}  // namespace

base::Result<std::shared_ptr<encodedMedia>> openEncoded(const VideoFactory& factory) {
  base::Result<std::shared_ptr<VideoStream>> opened = std::shared_ptr<VideoStream>();
  try {
    opened = factory ? factory() : std::shared_ptr<VideoStream>();
  } catch (...) {
    opened = base::Fail(thrown("video stream factory"));
  }
  if (!opened) return base::Fail(base::Errorf("open video stream: %w", opened.error()));
  std::shared_ptr<VideoStream> stream = std::move(*opened);
  if (!stream) return base::Fail(ErrNoStream);
  auto [w, h] = stream->Size();
  if (w <= 0 || h <= 0) {
    base::IgnoreError(stream->Close(), "the stream is refused; its size is the error reported");
    return base::Fail(base::Errorf("video stream size %dx%d: %w", w, h, capture::ErrUnavailable));
  }
  return std::make_shared<encodedMedia>(std::move(stream), w, h);
}

encodedMedia::encodedMedia(std::shared_ptr<VideoStream> stream, int64_t width, int64_t height)
    : stream_(std::move(stream)), mon_(screenMonitor(width, height)) {}

std::vector<capture::Monitor> encodedMedia::monitors() const {
  std::lock_guard lock(mu_);
  return {mon_};
}

std::pair<int64_t, int64_t> encodedMedia::size() const {
  std::lock_guard lock(mu_);
  return {mon_.W, mon_.H};
}

void encodedMedia::RequestKeyframe() { stream_->RequestKeyframe(); }

base::Error encodedMedia::Run(const base::Context& ctx) {
  applyBitrate();
  publish();
  base::Error err;
  try {
    err = stream_->Run(
        ctx, [this](std::span<const uint8_t> au, base::Duration d) { return sample(au, d); },
        [this](int64_t w, int64_t h) { resized(w, h); });
  } catch (...) {
    err = thrown("video stream");
  }
  base::IgnoreError(Close(), "the stream has stopped; its own result is what the session hears");
  return err;
}

base::Error encodedMedia::Close() {
  base::Error err;
  std::call_once(closeOnce_, [&] { err = stream_->Close(); });
  return err;
}

void encodedMedia::applyBitrate() {
  if (!policy) return;
  const int64_t bps = policy->Target().BitrateBps;
  if (bps <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (bps == bitrate_) return;
    bitrate_ = bps;
  }
  stream_->SetBitrate(bps);
}

base::Error encodedMedia::sample(std::span<const uint8_t> au, base::Duration d) {
  applyBitrate();
  if (sink) {
    if (base::Error err = sink->WriteSample(au, d)) return base::Errorf("write sample: %w", err);
  }
  if (policy) {
    policy->OnEncoded(pipeline::EncodeStats{.Kind = pipeline::FrameKind::Captured,
                                            .Bytes = static_cast<int64_t>(au.size())});
  }
  return {};
}

void encodedMedia::resized(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return;
  {
    std::lock_guard lock(mu_);
    mon_ = screenMonitor(w, h);
  }
  if (policy) policy->OnSourceSize(w, h);
  publish();
}

void encodedMedia::publish() {
  if (!onScreen) return;
  onScreen(pipeline::ScreenInfo{.Monitors = monitors(), .Active = 0, .Available = true});
}

}  // namespace kestrova::session
