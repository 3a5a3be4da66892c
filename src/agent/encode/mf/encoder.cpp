#include <algorithm>
#include <cstring>

#include "agent/encode/mf/mf.h"
#include "agent/encode/mf/mf_internal.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::mf {

using internal::Session;

int64_t NV12Size(int64_t w, int64_t h) { return w * (h + h / 2); }

base::Error PackNV12(std::span<uint8_t> dst, const yuv::I420* pic) {
  if (base::Error err = yuv::Validate(pic)) {
    return base::Errorf("%w: %w", encode::ErrInvalidFrame, err);
  }
  const int64_t w = pic->W;
  const int64_t h = pic->H;
  if (static_cast<int64_t>(dst.size()) < NV12Size(w, h)) {
    return base::Errorf("%w: NV12 buffer of %d bytes for %dx%d", encode::ErrInvalidFrame,
                        static_cast<int64_t>(dst.size()), w, h);
  }
  for (int64_t y = 0; y < h; ++y) {
    std::memcpy(dst.data() + y * w, pic->Y.data() + y * pic->StrideY, static_cast<size_t>(w));
  }
  uint8_t* uv = dst.data() + w * h;
  for (int64_t r = 0; r < h / 2; ++r) {
    const uint8_t* u = pic->U.data() + r * pic->StrideC;
    const uint8_t* v = pic->V.data() + r * pic->StrideC;
    uint8_t* row = uv + r * w;
    for (int64_t j = 0; j < w / 2; ++j) {
      row[2 * j] = u[j];
      row[2 * j + 1] = v[j];
    }
  }
  return {};
}

base::Error Register(encode::Registry& reg, Options opt) {
  return reg.Register(
      encode::Factory{kName, encode::kMIMEH264, kPriority, NewFactory(std::move(opt))});
}

std::function<base::Result<encode::EncoderPtr>(const base::Context&, const encode::EncoderConfig&)>
NewFactory(Options opt) {
  return
      [opt = std::move(opt)](const base::Context& ctx,
                             const encode::EncoderConfig& in) -> base::Result<encode::EncoderPtr> {
        bool off = opt.Disabled;
        if (!off && opt.Off) {
          // A switch that cannot be read counts as off: the user may have turned hardware off.
          if (base::CatchPanicVoid([&] { off = opt.Off(); })) off = true;
        }
        if (off) return base::Fail(base::Errorf("%w: %w", encode::ErrUnsupported, ErrHardwareOff));
        auto cfg = in.Normalize();
        if (!cfg) return base::Fail(cfg.error());
        if (base::Error err = ctx.Err()) return base::Fail(base::Errorf("mf: open: %w", err));

        auto env = internal::NewEnv(opt);
        auto th = internal::Thread::Start(*env->platform);
        if (!th) return base::Fail(base::Errorf("%w: %w", encode::ErrUnsupported, th.error()));
        std::unique_ptr<Encoder> e(new Encoder(env, std::move(*th), *cfg));
        Encoder* enc = e.get();
        const base::Error err = enc->th_->Run([&]() -> base::Error {
          if (base::Error cerr = ctx.Err()) return base::Errorf("mf: open: %w", cerr);
          auto s = internal::openSession(env, *cfg, "");
          if (!s) return s.error();
          enc->s_ = std::move(*s);
          enc->appliedBps_ = cfg->BitrateBps;
          enc->nv12_.assign(static_cast<size_t>(NV12Size(cfg->Width, cfg->Height)), 0);
          return {};
        });
        if (err) {
          enc->closed_ = true;
          enc->th_->Stop();
          return base::Fail(err);
        }
        return encode::EncoderPtr(std::move(e));
      };
}

Encoder::Encoder(std::shared_ptr<internal::Env> env, std::unique_ptr<internal::Thread> th,
                 encode::EncoderConfig cfg)
    : env_(std::move(env)), th_(std::move(th)), cfg_(std::move(cfg)) {
  wantBps_ = cfg_.BitrateBps;
}

Encoder::~Encoder() { base::IgnoreError(Close(), "always succeeds"); }

base::Result<std::vector<uint8_t>> Encoder::Encode(const yuv::I420* pic, bool keyFrame) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(encode::ErrClosed);
  if (base::Error err = encode::CheckFrame(pic, cfg_.Width, cfg_.Height)) return base::Fail(err);
  std::vector<uint8_t> out;
  const base::Error err = th_->Run([&]() -> base::Error {
    auto r = frameJob(pic, keyFrame);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) return base::Fail(base::Errorf("mf: encode: %w", err));
  return out;
}

base::Result<std::vector<uint8_t>> Encoder::frameJob(const yuv::I420* pic, bool force) {
  if (base::Error err = PackNV12(nv12_, pic)) return base::Fail(err);
  applyRequests();
  if (force || pendingIDR_) {
    if (base::Error err = s_->set(mft::Prop::ForceKeyFrame, mft::VariantUI4(1))) {
      return base::Fail(err);
    }
  }
  const base::Duration timeout = env_->opt.OutputTimeout > base::Duration(0)
                                     ? env_->opt.OutputTimeout
                                     : internal::kDefaultOutputTimeout;
  auto out = s_->encode(nv12_, timeout);
  if (!out) return out;
  auto fixed = internal::Fix(params_, std::move(*out));
  if (!fixed) return fixed;
  pendingIDR_ = false;
  return fixed;
}

void Encoder::applyRequests() {
  const int64_t r = wantBps_.load();
  if (r != appliedBps_ &&
      !s_->set(mft::Prop::MeanBitRate, mft::VariantUI4(static_cast<uint32_t>(r)))) {
    appliedBps_ = r;  // a refused change is tried again at the next frame
  }
  const uint64_t q = wantQP_.load();
  const std::pair<int64_t, int64_t> req{static_cast<int64_t>(q / 256),
                                        static_cast<int64_t>(q % 256)};
  if (req != appliedQP_ && s_->qpSupported) {
    const auto [lo, hi] = q == 0 ? cfg_.QPBounds() : req;
    if (!s_->setQP(lo, hi)) appliedQP_ = req;
  }
  if (refineNext_.exchange(false)) {
    const auto params = encode::ParamsFor(cfg_.Preset);
    const int64_t ceiling = params ? params->CeilingBps : appliedBps_;
    setRate(std::max(appliedBps_, std::min(4 * appliedBps_, ceiling)));
    refining_ = true;
  } else if (refining_) {
    setRate(appliedBps_);
    refining_ = false;
  }
}

void Encoder::setRate(int64_t rate) {
  // A transform that refuses keeps its previous rate; the next request tries again.
  base::IgnoreError(s_->set(mft::Prop::MeanBitRate, mft::VariantUI4(static_cast<uint32_t>(rate))),
                    "the next request tries again");
  base::IgnoreError(
      s_->set(mft::Prop::BufferSize, mft::VariantUI4(static_cast<uint32_t>(rate / 4))),
      "the next request tries again");
}

void Encoder::SetBitrate(int64_t bps) {
  int64_t ceiling = 0;
  {
    std::lock_guard lock(mu_);
    const auto params = encode::ParamsFor(cfg_.Preset);
    ceiling = params ? params->CeilingBps : encode::kMinBitrateBps;
  }
  wantBps_ = encode::ClampBitrate(bps, ceiling);
}

void Encoder::SetFramerate(double fps) {
  std::lock_guard lock(mu_);
  cfg_.MaxFPS = encode::ClampFPS(fps);
}

base::Error Encoder::SetQPRange(int64_t minQP, int64_t maxQP) {
  std::lock_guard lock(mu_);
  if (closed_) return encode::ErrClosed;
  const int64_t hi = std::clamp<int64_t>(maxQP, 1, 51);
  const int64_t asked = std::clamp<int64_t>(minQP, 1, 51);
  const int64_t lo = std::min(asked, hi);
  wantQP_ = static_cast<uint64_t>(lo * 256 + hi);
  if (asked < cfg_.QPBounds().first) refineNext_ = true;
  return {};
}

base::Error Encoder::Reconfigure(const encode::EncoderConfig& in) {
  auto n = in.Normalize();
  if (!n) return n.error();
  std::lock_guard lock(mu_);
  if (closed_) return encode::ErrClosed;
  const base::Error err = th_->Run([&]() -> base::Error {
    const encode::EncoderConfig& o = cfg_;
    if (n->Width != o.Width || n->Height != o.Height || n->Level != o.Level) {
      auto ns = internal::openSession(env_, *n, s_->name);
      if (!ns) return ns.error();  // the old session stays in use
      internal::close(std::move(s_));
      s_ = std::move(*ns);
      nv12_.assign(static_cast<size_t>(NV12Size(n->Width, n->Height)), 0);
      params_ = {};
      appliedBps_ = n->BitrateBps;
      appliedQP_ = {0, 0};
    }
    cfg_ = *n;
    wantBps_ = n->BitrateBps;
    wantQP_ = 0;
    refineNext_ = false;
    if (refining_) {
      appliedBps_ = n->BitrateBps;
      setRate(n->BitrateBps);
      refining_ = false;
    }
    if (s_->qpSupported) {
      const auto [lo, hi] = n->QPBounds();
      base::IgnoreError(s_->setQP(lo, hi),
                        "a refusal keeps the transform's bounds; frames still flow");
      appliedQP_ = {0, 0};
    }
    pendingIDR_ = true;
    return {};
  });
  if (err) return base::Errorf("mf: reconfigure: %w", err);
  return {};
}

base::Error Encoder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // The job only tears down; it has nothing to report.
  base::IgnoreError(th_->Run([this]() -> base::Error {
    internal::close(std::move(s_));
    return {};
  }),
                    "teardown has nothing to report");
  th_->Stop();
  return {};
}

std::string Encoder::Device() const {
  std::lock_guard lock(mu_);
  if (closed_ || !s_) return "";
  return s_->name;
}

std::string Encoder::String() const { return std::string(kName) + " (" + Device() + ")"; }

}  // namespace kestrova::mf
