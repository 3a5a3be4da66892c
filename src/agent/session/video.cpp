#include "agent/session/video.h"

#include <algorithm>
#include <utility>

#include "agent/session/preencoded.h"
#include "agent/session/video_internal.h"
#include "base/format.h"
#include "kep/codes.h"

namespace kestrova::session {

base::Error warmEncoder(const base::Context& ctx, const encode::Registry& reg) {
  encode::EncoderConfig cfg;
  cfg.Width = 640;
  cfg.Height = 360;
  cfg.BitrateBps = kEncoderStartBitrate;
  auto chain = reg.Open(ctx, encode::kMIMEH264, cfg);
  if (!chain) return base::Errorf("no H.264 encoder available: %w", chain.error());
  if (base::Error err = (*chain)->Close()) {
    return base::Errorf("close warm-up encoder: %w", err);
  }
  return {};
}

// ---- encoderAdapter ----

encoderAdapter::encoderAdapter(base::Context ctx, const encode::Registry& reg, std::string preset,
                               std::function<void(const std::string&)> onChange)
    : reg_(reg),
      ctx_(std::move(ctx)),
      preset_(encode::ParamsFor(preset) ? std::move(preset) : std::string(quality::PresetBalanced)),
      onChange_(std::move(onChange)) {}

encoderAdapter::~encoderAdapter() { Close(); }

encode::EncoderConfig encoderAdapter::configLocked(const std::string& preset, int64_t minQP,
                                                   int64_t bps) const {
  encode::EncoderConfig cfg;
  cfg.Width = width_;
  cfg.Height = height_;
  cfg.MaxFPS = fps_;
  cfg.BitrateBps = bps;
  cfg.Preset = preset;
  cfg.MinQP = minQP;
  return cfg;
}

base::Result<std::vector<uint8_t>> encoderAdapter::Encode(const pipeline::Frame& frame, bool idr) {
  if (frame.I420() == nullptr) {
    return base::Fail(base::Errorf("session: empty picture: %w", encode::ErrInvalidFrame));
  }
  // A pending hint asks for the picture at another quantiser: only coding it again does that.
  if (!idr && frame.Unchanged() && hint_.load() == 0) {
    std::shared_ptr<encode::Chain> chain;
    {
      std::lock_guard lock(mu_);
      chain = chain_;
    }
    // A failed repeat costs nothing: the picture is encoded as usual.
    if (auto again = chain ? chain->Repeat() : base::Result<std::vector<uint8_t>>{};
        again && !again->empty()) {
      return again;
    }
  }
  return encodeImage(frame.I420(), idr);
}

base::Result<std::vector<uint8_t>> encoderAdapter::encodeImage(const yuv::I420* pic, bool idr) {
  std::shared_ptr<encode::Chain> chain;
  {
    std::lock_guard lock(mu_);
    chain = chain_;
  }
  if (!chain) return base::Fail(ErrEncoderNotConfigured);
  const uint32_t word = hint_.exchange(0);
  bool hinted = false;
  if (word != 0) {
    // A range the encoder refuses changed nothing, so there is nothing to restore either.
    hinted = !chain->SetQPRange(word >> 8, word & 0xFF);
  }
  auto out = chain->Encode(pic, idr);
  report();
  if (hinted) {
    std::lock_guard lock(mu_);
    restoreLocked();
  }
  if (!out) return base::Fail(base::Errorf("session: encode: %w", out.error()));
  return out;
}

void encoderAdapter::restoreLocked() {
  if (!chain_) return;
  auto p = encode::ParamsFor(applied_);
  if (!p) return;
  const int64_t lo = appliedMinQP_ <= 0 ? p->MinQP : std::min(appliedMinQP_, p->MaxQP);
  base::IgnoreError(chain_->SetQPRange(lo, p->MaxQP),
                    "the encoder took a range for this frame, so it takes the preset's; a failure "
                    "leaves the hinted range only until the next preset change");
}

base::Error encoderAdapter::Reconfigure(int64_t w, int64_t h) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      err = encode::ErrClosed;
    } else {
      const bool haveApplied = !applied_.empty();
      const std::string preset = haveApplied ? applied_ : preset_;
      const int64_t minQP = haveApplied ? appliedMinQP_ : 0;
      encode::EncoderConfig cfg = configLocked(preset, minQP, bitrate_);
      cfg.Width = w;
      cfg.Height = h;
      if (chain_) {
        if (base::Error e = chain_->Reconfigure(cfg)) {
          err = base::Errorf("session: reconfigure encoder: %w", e);
        } else {
          width_ = w;
          height_ = h;
        }
      } else {
        auto sh = sh_;
        auto opened = reg_.Open(
            ctx_, encode::kMIMEH264, cfg,
            {encode::WithFallbackHook([sh](const encode::FallbackEvent&) { sh->changed = true; })});
        if (!opened) {
          err = base::Errorf("session: open encoder: %w", opened.error());
        } else {
          chain_ = std::shared_ptr<encode::Chain>(std::move(*opened));
          applied_ = preset;
          sh_->changed = true;
          width_ = w;
          height_ = h;
          base::IgnoreError(applyLocked(),
                            "the chain works at the preset it opened with; the next preset or "
                            "clear-text change tries again");
        }
      }
    }
  }
  report();
  return err;
}

base::Error encoderAdapter::applyLocked() {
  if (!chain_) return {};
  if (clearText_ && hints_ == 0) {
    if (auto p = encode::ParamsFor(applied_)) {
      base::Error e = chain_->SetQPRange(p->MinQP, p->MaxQP);
      if (!e) {
        hints_ = 1;
      } else if (base::Is(e, encode::ErrUnsupported)) {
        hints_ = -1;
      }
      // Any other failure says nothing about the encoder: the probe runs again next time.
    }
  }
  const auto want = encode::ParamsFor(preset_);
  if (!want) return {};  // preset_ is always a known name
  int64_t minQP = 0;
  if (clearText_ && hints_ == -1 && clearMinQP_ > 0 && clearMinQP_ < want->MinQP) {
    minQP = clearMinQP_;
  }
  if (preset_ == applied_ && minQP == appliedMinQP_) return {};
  const int64_t bps = std::min(want->CeilingBps, std::max(bitrate_, encode::kMinBitrateBps));
  if (base::Error e = chain_->Reconfigure(configLocked(preset_, minQP, bps))) {
    return base::Errorf("session: encoder preset %s: %w", preset_, e);
  }
  applied_ = preset_;
  appliedMinQP_ = minQP;
  bitrate_ = bps;
  return {};
}

void encoderAdapter::SetBitrate(int64_t bps) {
  if (bps <= 0) return;
  std::lock_guard lock(mu_);
  bitrate_ = bps;
  if (chain_) chain_->SetBitrate(bps);
}

void encoderAdapter::SetFramerate(double fps) {
  const double f = encode::ClampFPS(fps);
  std::lock_guard lock(mu_);
  fps_ = f;
  if (chain_) chain_->SetFramerate(f);
}

void encoderAdapter::HintQP(int64_t minQP, int64_t maxQP) {
  const auto clamp = [](int64_t v) { return std::clamp<int64_t>(v, 1, 51); };
  const int64_t hi = clamp(maxQP);
  const int64_t lo = std::min(clamp(minQP), hi);
  hint_.store(static_cast<uint32_t>(lo * 256 + hi));
}

base::Error encoderAdapter::SetPreset(const std::string& name) {
  if (!encode::ParamsFor(name)) return base::Errorf("session: unknown encoder preset %q", name);
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      err = encode::ErrClosed;
    } else if (name != preset_) {
      std::string old = std::exchange(preset_, name);
      err = applyLocked();
      if (err) preset_ = std::move(old);
    }
  }
  report();
  return err;
}

base::Error encoderAdapter::SetClearText(bool on, int64_t minQP) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      err = encode::ErrClosed;
    } else {
      const bool oldOn = std::exchange(clearText_, on);
      const int64_t oldMin = std::exchange(clearMinQP_, std::max<int64_t>(minQP, 0));
      err = applyLocked();
      if (err) {
        clearText_ = oldOn;
        clearMinQP_ = oldMin;
      }
    }
  }
  report();
  return err;
}

std::string encoderAdapter::Description() const {
  std::shared_ptr<encode::Chain> chain;
  {
    std::lock_guard lock(mu_);
    chain = chain_;
  }
  return chain ? chain->Description() : std::string();
}

void encoderAdapter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (!chain_) return;
  base::IgnoreError(chain_->Close(),
                    "the session is ending; the encoder is released whatever it reports");
  chain_.reset();
}

void encoderAdapter::report() {
  if (!onChange_) return;
  std::lock_guard rlock(reportMu_);
  if (!sh_->changed.exchange(false)) return;
  std::shared_ptr<encode::Chain> chain;
  {
    std::lock_guard lock(mu_);
    chain = chain_;
  }
  if (!chain) return;
  std::string desc = chain->Description();
  if (desc == reported_) return;
  reported_ = desc;
  try {
    onChange_(desc);
  } catch (...) {
    // The session's event hook must never break encoding.
  }
}

// ---- qualityPolicy ----

namespace {

class livePipeline final : public internal::pipelineView {
 public:
  explicit livePipeline(pipeline::Pipeline* p) : p_(p) {}
  void RequestKeyframe() override { p_->RequestKeyframe(); }
  base::Error SelectMonitor(const base::Context& ctx, int64_t index) override {
    return p_->SelectMonitor(ctx, index);
  }
  pipeline::ScreenInfo ScreenInfo() override { return p_->ScreenInfo(); }
  pipeline::Metrics Metrics() override { return p_->Metrics(); }

 private:
  pipeline::Pipeline* p_;
};

}  // namespace

qualityPolicy::qualityPolicy(std::shared_ptr<quality::Controller> c) : c_(std::move(c)) {}
qualityPolicy::~qualityPolicy() = default;

pipeline::Target qualityPolicy::Target() {
  const quality::Output o = c_->Output();
  return pipeline::Target{.BitrateBps = o.BitrateBps,
                          .FPS = o.FPS,
                          .Scale = o.Scale,
                          .MinQP = o.MinQP,
                          .MaxQP = o.MaxQP,
                          .ClearText = o.ClearText};
}

void qualityPolicy::keyframeIf(const quality::Update& u) {
  if (u.RequestIDR) requestKeyframe();
}

void qualityPolicy::OnSourceSize(int64_t w, int64_t h) {
  // The pipeline never reports a negative size, the one thing the controller refuses.
  if (auto u = c_->SetSourceSize(w, h)) keyframeIf(*u);
}

void qualityPolicy::OnEncoded(const pipeline::EncodeStats& stats) {
  if (stats.Kind != pipeline::FrameKind::Captured) return;
  keyframeIf(c_->OnEncoded({.Bytes = stats.Bytes, .EncodeTime = stats.EncodeTime}));
}

void qualityPolicy::tick() { keyframeIf(c_->Tick()); }

void qualityPolicy::onBitrate(int64_t bps) { keyframeIf(c_->OnTargetBitrate(bps)); }

void qualityPolicy::requestKeyframe() {
  if (auto pl = pl_.load()) pl->RequestKeyframe();
  if (auto v = video_.load().lock()) v->RequestKeyframe();
}

void qualityPolicy::setPipeline(pipeline::Pipeline* pl) {
  pl_.store(pl ? std::make_shared<livePipeline>(pl) : nullptr);
}

void qualityPolicy::setPipelineView(std::shared_ptr<internal::pipelineView> pl) {
  pl_.store(std::move(pl));
}

void qualityPolicy::setVideo(const std::shared_ptr<encodedMedia>& media) { video_.store(media); }

// ---- screens ----

screens::screens(std::shared_ptr<qualityPolicy> pl, std::vector<capture::Monitor> initial,
                 std::shared_ptr<encodedMedia> video)
    : pl_(std::move(pl)), initial_(std::move(initial)), video_(std::move(video)) {}

base::Result<kep::CtlScreenInfo> screens::Info(const base::Context&) {
  std::vector<capture::Monitor> mons;
  int64_t active = 0, vw = 0, vh = 0;
  if (video_) {
    mons = video_->monitors();
    std::tie(vw, vh) = video_->size();
  } else {
    mons = initial_;
    if (auto p = pl_->pipelineNow()) {
      pipeline::ScreenInfo si = p->ScreenInfo();
      if (!si.Monitors.empty()) {
        mons = std::move(si.Monitors);
        active = si.Active;
      }
      const pipeline::Metrics m = p->Metrics();
      vw = m.Width;
      vh = m.Height;
    }
  }
  if (mons.empty()) return base::Fail(ErrNoMonitors);
  if (active < 0 || active >= static_cast<int64_t>(mons.size())) active = 0;
  const capture::Monitor& act = mons[static_cast<size_t>(active)];
  if (vw <= 0 || vh <= 0) {
    vw = act.W;
    vh = act.H;
  }
  kep::CtlScreenInfo out;
  out.monitors.reserve(mons.size());
  for (const capture::Monitor& m : mons) {
    out.monitors.push_back(kep::ScreenMonitor{.index = m.Index,
                                              .name = m.Name,
                                              .x = m.X,
                                              .y = m.Y,
                                              .width = m.W,
                                              .height = m.H,
                                              .scale = m.Scale > 0 ? m.Scale : 1.0,
                                              .primary = m.Primary,
                                              .rotation = 0});
  }
  out.active = act.Index;
  out.video = {vw, vh};
  return out;
}

base::Error screens::Select(const base::Context& ctx, const consent::Grant& g, int64_t index) {
  if (!g.Allows(kep::CapScreenView)) return ErrScreenViewNotGranted;
  if (video_) return index == 0 ? base::Error() : control::ErrNoSuchMonitor;
  auto p = pl_->pipelineNow();
  if (!p) return control::ErrNoSuchMonitor;
  base::Error err = p->SelectMonitor(ctx, index);
  if (!err) return {};
  if (base::Is(err, pipeline::ErrNoSuchMonitor)) return control::ErrNoSuchMonitor;
  return base::Errorf("session: select monitor %d: %w", index, err);
}

// ---- video ----

video::video(std::shared_ptr<qualityPolicy> pl, std::shared_ptr<encoderAdapter> enc)
    : pl_(std::move(pl)), enc_(std::move(enc)) {}

base::Error video::SetSettings(const base::Context&, const consent::Grant& g,
                               const control::VideoSettings& s) {
  if (!g.Allows(kep::CapScreenView)) return ErrScreenViewNotGranted;
  auto norm = quality::Normalize(quality::Settings{
      .Preset = s.Preset, .MaxFPS = s.MaxFPS, .MaxWidth = s.MaxWidth, .ClearText = s.ClearText});
  if (!norm) return base::Errorf("session: video settings: %w", norm.error());
  auto u = pl_->controller().SetSettings(*norm);
  if (!u) return base::Errorf("session: video settings: %w", u.error());
  base::Error encErr;
  if (enc_) {
    base::Error e1 = enc_->SetPreset(norm->Preset);
    base::Error e2 = enc_->SetClearText(norm->ClearText, u->Output.ClearTextMinQP);
    encErr = base::Join({std::move(e1), std::move(e2)});
  }
  if (u->RequestIDR) pl_->requestKeyframe();
  if (encErr) return base::Errorf("session: video preset: %w", encErr);
  return {};
}

void video::RequestKeyframe(const base::Context&, const consent::Grant& g) {
  if (g.Allows(kep::CapScreenView)) pl_->requestKeyframe();
}

}  // namespace kestrova::session
