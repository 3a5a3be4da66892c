// The glue between one session's video loop and the rest of the session: the start-up probe of
// the H.264 encoder, the encoder as the pipeline sees it, the quality policy over the session's
// quality controller, and the screen and video collaborators of the control handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capture/monitor.h"
#include "agent/consent/engine.h"
#include "agent/encode/encode.h"
#include "agent/media/pipeline/pipeline.h"
#include "agent/session/control/control.h"
#include "agent/session/quality/quality.h"
#include "base/context.h"
#include "base/error.h"
#include "kep/control_msgs.h"

namespace kestrova::session {

class encodedMedia;
namespace internal {
class pipelineView;
class adapterProbe;
}  // namespace internal

inline const base::Error ErrEncoderNotConfigured =
    base::Error::New("session: encoder not configured");
inline const base::Error ErrNoMonitors = base::Error::New("session: no monitors");
inline const base::Error ErrScreenViewNotGranted =
    base::Error::New("session: screen.view not granted");

// The adapter's starting bitrate and frame rate.
inline constexpr int64_t kEncoderStartBitrate = 1'500'000;
inline constexpr double kEncoderStartFPS = 30;

// Opens an H.264 chain at 640×360 and 1.5 Mb/s and closes it again, so that a host without a
// working encoder fails at start instead of at the first viewer: "no H.264 encoder available: %w"
// or "close warm-up encoder: %w".
base::Error warmEncoder(const base::Context& ctx, const encode::Registry& reg);

// The session's H.264 encoder as the pipeline sees it. The chain opens at the first Reconfigure;
// the viewer's preset and clear-text wish are applied to it; a QP hint narrows the range for
// the next frame only; the encoder in use is reported through onChange when it changes.
//
// Encode, Reconfigure, SetBitrate, SetFramerate and HintQP come from the pipeline's task,
// SetPreset and SetClearText from the control handler's, Close from the session's finishing
// task. Locks: reportMu_ before mu_, mu_ before the chain's own lock. The unhinted Encode takes
// mu_ only to copy the chain pointer and never encodes under it; a hinted one takes it again to
// restore the preset's range, so a preset change in between is never undone.
class encoderAdapter final : public pipeline::Encoder, public pipeline::QPHinter {
 public:
  // preset: the starting preset; a name outside the preset table starts "balanced". The chain
  // lives inside ctx (the session's). onChange hears the encoder's description; whatever it
  // throws is dropped.
  encoderAdapter(base::Context ctx, const encode::Registry& reg, std::string preset,
                 std::function<void(const std::string&)> onChange = {});
  ~encoderAdapter() override;
  encoderAdapter(const encoderAdapter&) = delete;
  encoderAdapter& operator=(const encoderAdapter&) = delete;

  // "session: empty picture: %w" around encode::ErrInvalidFrame without a picture. An unchanged
  // frame that is no key frame is the chain's repeat, unless a QP hint is pending or the chain
  // has none to give.
  base::Result<std::vector<uint8_t>> Encode(const pipeline::Frame& frame, bool idr) override;
  // The same for a bare picture: ErrEncoderNotConfigured without a chain, "session: encode: %w"
  // around the chain's error.
  base::Result<std::vector<uint8_t>> encodeImage(const yuv::I420* pic, bool idr);
  // Opens the chain the first time ("session: open encoder: %w"), then resizes it ("session:
  // reconfigure encoder: %w"); encode::ErrClosed after Close.
  base::Error Reconfigure(int64_t w, int64_t h) override;
  // Values of 0 or less are ignored.
  void SetBitrate(int64_t bps) override;
  // Clamped with encode::ClampFPS.
  void SetFramerate(double fps) override;
  // Both values clamped to 1..51, the minimum lowered to the maximum; the later of two hints
  // before a frame wins.
  void HintQP(int64_t minQP, int64_t maxQP) override;
  // "session: unknown encoder preset %q" for a name outside the table (nothing changes);
  // "session: encoder preset %s: %w" when the chain refuses it (the old preset stays wanted).
  base::Error SetPreset(const std::string& name);
  // A failure leaves clear-text mode as it was.
  base::Error SetClearText(bool on, int64_t minQP);
  // The open chain's description, or empty.
  std::string Description() const;
  // Closes the chain for good.
  void Close();

 private:
  friend class internal::adapterProbe;

  struct shared {
    std::atomic<bool> changed{false};
  };

  encode::EncoderConfig configLocked(const std::string& preset, int64_t minQP, int64_t bps) const;
  base::Error applyLocked();
  void restoreLocked();
  void report();

  const encode::Registry& reg_;
  const base::Context ctx_;
  mutable std::mutex mu_;
  std::shared_ptr<encode::Chain> chain_;
  int64_t bitrate_ = kEncoderStartBitrate;
  double fps_ = kEncoderStartFPS;
  std::string preset_;
  std::string applied_;
  int64_t appliedMinQP_ = 0;
  bool clearText_ = false;
  int64_t clearMinQP_ = 0;
  int8_t hints_ = 0;  // 0 unknown, 1 the encoder takes QP ranges, -1 it refuses them
  int64_t width_ = 0, height_ = 0;
  bool closed_ = false;
  std::atomic<uint32_t> hint_{0};  // minimum × 256 + maximum; 0: none
  const std::function<void(const std::string&)> onChange_;
  // Shared with the chain's fallback hook, which may run after the adapter is gone.
  const std::shared_ptr<shared> sh_ = std::make_shared<shared>();
  std::mutex reportMu_;
  std::string reported_;  // guarded by reportMu_
};

// The pipeline's policy over the session's quality controller, plus the feeder's two hooks.
// Every controller update that asks for a key frame becomes a key-frame request of the pipeline
// and of the pre-encoded source, whichever is stored.
class qualityPolicy final : public pipeline::Policy {
 public:
  explicit qualityPolicy(std::shared_ptr<quality::Controller> c);
  ~qualityPolicy() override;

  pipeline::Target Target() override;
  void OnSourceSize(int64_t w, int64_t h) override;
  // Only "captured" frames count: repaints of the same picture say nothing about the screen.
  void OnEncoded(const pipeline::EncodeStats& stats) override;
  // Every 250 ms from the quality feeder.
  void tick();
  // Every bandwidth estimate of the peer.
  void onBitrate(int64_t bps);
  void requestKeyframe();

  quality::Controller& controller() const { return *c_; }

  // Stored once, right after the pipeline is made. The pipeline must outlive every later call
  // of this policy and of the screens and video collaborators over it (the session stops them
  // before it drops the pipeline).
  void setPipeline(pipeline::Pipeline* pl);
  void setPipelineView(std::shared_ptr<internal::pipelineView> pl);
  // Stored once on the pre-encoded path; not kept alive by the policy.
  void setVideo(const std::shared_ptr<encodedMedia>& media);

  std::shared_ptr<internal::pipelineView> pipelineNow() const { return pl_.load(); }
  std::shared_ptr<encodedMedia> videoNow() const { return video_.load().lock(); }

 private:
  void keyframeIf(const quality::Update& u);

  const std::shared_ptr<quality::Controller> c_;
  std::atomic<std::shared_ptr<internal::pipelineView>> pl_;
  std::atomic<std::weak_ptr<encodedMedia>> video_;
};

// The control handler's Screens: the monitor list and its selection, from the pipeline or the
// pre-encoded source.
class screens final : public control::Screens {
 public:
  // initial: the monitors the capturer listed when the session started.
  screens(std::shared_ptr<qualityPolicy> pl, std::vector<capture::Monitor> initial,
          std::shared_ptr<encodedMedia> video = nullptr);

  // ErrNoMonitors when neither the source nor the start-up list has any.
  base::Result<kep::CtlScreenInfo> Info(const base::Context& ctx) override;
  // ErrScreenViewNotGranted, control::ErrNoSuchMonitor for an unknown index, "session: select
  // monitor %d: %w" for any other failure of the pipeline.
  base::Error Select(const base::Context& ctx, const consent::Grant& g, int64_t index) override;

 private:
  const std::shared_ptr<qualityPolicy> pl_;
  const std::vector<capture::Monitor> initial_;
  const std::shared_ptr<encodedMedia> video_;
};

// The control handler's Video: the viewer's video settings and key-frame requests.
class video final : public control::Video {
 public:
  // enc: none on the pre-encoded path.
  video(std::shared_ptr<qualityPolicy> pl, std::shared_ptr<encoderAdapter> enc);

  // ErrScreenViewNotGranted; "session: video settings: %w" when the settings are refused
  // (nothing changes); "session: video preset: %w" when the encoder refused them, after the
  // controller took them and any key frame it asked for was requested.
  base::Error SetSettings(const base::Context& ctx, const consent::Grant& g,
                          const control::VideoSettings& s) override;
  // Silently nothing without a valid grant.
  void RequestKeyframe(const base::Context& ctx, const consent::Grant& g) override;

 private:
  const std::shared_ptr<qualityPolicy> pl_;
  const std::shared_ptr<encoderAdapter> enc_;
};

}  // namespace kestrova::session
