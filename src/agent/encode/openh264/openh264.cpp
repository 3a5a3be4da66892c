#include "agent/encode/openh264/openh264.h"

#include <sched.h>

#include <algorithm>

#include "agent/encode/openh264/native_internal.h"
#include "base/format.h"
#include "platform/heap/heap.h"

namespace kestrova::openh264 {

namespace internal {

contentSwitch::contentSwitch(switchConfig cfg, bool autoSwitch, encode::Content hint)
    : cfg_(cfg), auto_(autoSwitch), hint_(hint), mode_(hint), hold_(cfg.BaseHold) {}

encode::Content contentSwitch::Observe(base::Time now, bool sceneCut) {
  if (!auto_ || hint_ == encode::ContentVideo) return hint_;
  if (blockUntil_ && now < *blockUntil_) return mode_;
  if (mode_ == encode::ContentVideo) {
    return holdUntil_ && now < *holdUntil_ ? encode::ContentVideo : encode::ContentScreen;
  }
  recent_.push_back(sceneCut);
  while (static_cast<int>(recent_.size()) > cfg_.Window) recent_.pop_front();
  int cuts = static_cast<int>(std::count(recent_.begin(), recent_.end(), true));
  return cuts >= cfg_.Threshold ? encode::ContentVideo : encode::ContentScreen;
}

void contentSwitch::Applied(base::Time now, encode::Content mode) {
  encode::Content old = mode_;
  mode_ = mode;
  recent_.clear();
  if (mode == encode::ContentVideo && old != encode::ContentVideo &&
      hint_ == encode::ContentScreen) {
    if (lastBack_ && now - *lastBack_ < cfg_.ResetAfter) {
      hold_ = std::min(hold_ * 2, cfg_.MaxHold);
    } else {
      hold_ = cfg_.BaseHold;
    }
    holdUntil_ = now + hold_;
  } else if (mode == encode::ContentScreen && old != encode::ContentScreen) {
    lastBack_ = now;
  }
}

void contentSwitch::Failed(base::Time now) {
  blockUntil_ = now + cfg_.BaseHold;
  recent_.clear();
}

void contentSwitch::Hint(encode::Content c) {
  if (c == hint_) return;
  hint_ = mode_ = c;
  recent_.clear();
  holdUntil_.reset();
  blockUntil_.reset();
  lastBack_.reset();
  hold_ = cfg_.BaseHold;
}

int64_t defaultThreads(int64_t cpus) {
  return std::min<int64_t>(std::max<int64_t>(cpus / 2, 1), 4);
}

int64_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

base::Result<encode::EncoderConfig> prepare(const encode::EncoderConfig& in) {
  auto cfg = in.Normalize();
  if (!cfg) return base::Fail(cfg.error());
  if (!encode::SoftwareFits(cfg->Width, cfg->Height)) {
    return base::Fail(base::Errorf(
        "%w: software H.264 does not encode %dx%d, scale down to at most %dx%d (encode.FitSize)",
        encode::ErrUnsupported, cfg->Width, cfg->Height, encode::kSoftwareMaxW,
        encode::kSoftwareMaxH));
  }
  if (cfg->Width < 16 || cfg->Height < 16) {
    return base::Fail(
        base::Errorf("%w: OpenH264 does not encode %dx%d, the side must be at least %d",
                     encode::ErrUnsupported, cfg->Width, cfg->Height, 16));
  }
  if (cfg->Level == 0) {
    auto l = encode::LevelFor(cfg->Width, cfg->Height, cfg->MaxFPS);
    if (!l) return base::Fail(l.error());
    cfg->Level = l->Level;
  }
  return cfg;
}

}  // namespace internal

using internal::native;

Encoder::Encoder(LibraryPtr lib, encode::EncoderConfig cfg, int64_t threads, base::Clock& clock,
                 internal::contentSwitch sw)
    : lib_(std::move(lib)),
      threads_(threads),
      clock_(clock),
      cfg_(std::move(cfg)),
      sw_(std::move(sw)),
      wantMode_(cfg_.Content) {}

Encoder::~Encoder() {
  if (nat_) base::IgnoreError(nat_->close(), "the owner dropped it without Close: nobody to tell");
}

base::Result<std::unique_ptr<Encoder>> NewEncoder(LibraryPtr lib, const encode::EncoderConfig& in,
                                                  const EncoderOptions& opt) {
  auto cfg = internal::prepare(in);
  if (!cfg) return base::Fail(cfg.error());
  int64_t threads =
      opt.Threads > 0 ? opt.Threads : internal::defaultThreads(internal::usableCPUs());
  base::Clock& clock = opt.Clock ? *opt.Clock : base::SystemClock();
  internal::contentSwitch sw(opt.switchCfg.value_or(switchConfig{}), !opt.DisableContentSwitch,
                             cfg->Content);
  std::unique_ptr<Encoder> e(new Encoder(lib, *cfg, threads, clock, std::move(sw)));
  auto nc = internal::nativeConfigFor(*cfg, cfg->Content, threads);
  if (!nc) return base::Fail(nc.error());
  auto n = native::New(lib, *nc);
  if (!n) return base::Fail(n.error());
  e->nat_ = std::move(*n);
  e->t0_ = clock.Monotonic();
  return e;
}

void Encoder::applyPendingMode() {
  if (wantMode_ == sw_.mode()) return;
  auto nc = internal::nativeConfigFor(cfg_, wantMode_, threads_);
  base::Result<std::unique_ptr<native>> n =
      nc ? native::New(lib_, *nc) : base::Result<std::unique_ptr<native>>(base::Fail(nc.error()));
  if (!n) {
    // Silent by design: the old instance keeps encoding and switching pauses for a while.
    sw_.Failed(clock_.Now());
    wantMode_ = sw_.mode();
    return;
  }
  base::IgnoreError(nat_->close(), "the replaced instance's teardown error changes nothing");
  nat_ = std::move(*n);
  // The old instance's tens of MiB stay resident in the allocator's arenas otherwise.
  heap::ReturnFreePages();
  sw_.Applied(clock_.Now(), wantMode_);
  needIDR_ = true;
  renum_.Reset();
}

base::Result<std::vector<uint8_t>> Encoder::Encode(const yuv::I420* pic, bool keyFrame) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(encode::ErrClosed);
  if (base::Error e = encode::CheckFrame(pic, cfg_.Width, cfg_.Height)) return base::Fail(e);
  if (optFails_ >= 3) {
    return base::Fail(base::Errorf("openh264: instance is broken after %d failed option calls: %w",
                                   optFails_, optErr_));
  }
  applyPendingMode();
  bool idr = keyFrame || needIDR_;
  int64_t ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - t0_).count();
  if (ts <= lastTS_) ts = lastTS_ + 1;
  lastTS_ = ts;
  auto out = nat_->encode(*pic, ts, idr);
  if (!out) return base::Fail(out.error());
  if (out->Skipped) {
    needIDR_ = idr;
    return std::vector<uint8_t>{};
  }
  if (renum_.Observe(out->Bytes)) {
    // Repeats were sent and this unit cannot be numbered after them; a key frame starts the
    // numbering again, and the viewer never sees the unit that did not fit.
    lastTS_ = ++ts;
    idr = true;  // asked for, so no scene cut
    out = nat_->encode(*pic, ts, true);
    if (!out) return base::Fail(out.error());
    if (out->Skipped) {
      needIDR_ = true;
      return std::vector<uint8_t>{};
    }
    if (base::Error e = renum_.Observe(out->Bytes)) return base::Fail(e);
  }
  needIDR_ = false;
  const bool sceneCut = out->FrameType == videoFrameTypeIDR && !idr;
  wantMode_ = sw_.Observe(clock_.Now(), sceneCut);
  return std::move(out->Bytes);
}

void Encoder::noteOption(base::Error err) {
  if (err) {
    ++optFails_;
    optErr_ = err;
  } else {
    optFails_ = 0;
    optErr_ = {};
  }
}

base::Result<std::vector<uint8_t>> Encoder::Repeat() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(encode::ErrClosed);
  if (needIDR_ || optFails_ >= 3 || wantMode_ != sw_.mode()) return std::vector<uint8_t>{};
  auto unit = renum_.Repeat();
  if (!unit) return std::vector<uint8_t>{};
  return std::move(*unit);
}

void Encoder::SetBitrate(int64_t bps) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto preset = encode::ParamsFor(cfg_.Preset);
  bps = encode::ClampBitrate(bps, preset ? preset->CeilingBps : bps);
  // At a higher rate the codec may spend bits on a picture it skipped before; at a lower one it
  // skips it all the more.
  if (bps > cfg_.BitrateBps) renum_.Forget();
  cfg_.BitrateBps = bps;
  noteOption(nat_->setBitrate(bps));
}

void Encoder::SetFramerate(double fps) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  fps = encode::ClampFPS(fps);
  cfg_.MaxFPS = fps;
  noteOption(nat_->setFramerate(fps));
}

base::Error Encoder::Reconfigure(const encode::EncoderConfig& in) {
  std::lock_guard lock(mu_);
  if (closed_) return encode::ErrClosed;
  auto cfg = internal::prepare(in);
  if (!cfg) return cfg.error();
  const bool newHint = cfg->Content != sw_.hint();
  const encode::Content mode = newHint ? cfg->Content : sw_.mode();
  auto nc = internal::nativeConfigFor(*cfg, mode, threads_);
  if (!nc) return nc.error();
  auto n = native::New(lib_, *nc);
  if (!n) return n.error();
  if (newHint) sw_.Hint(cfg->Content);
  base::IgnoreError(nat_->close(), "the replaced instance's teardown error changes nothing");
  nat_ = std::move(*n);
  // The old instance's tens of MiB (and the caller's picture buffers of the old size, freed
  // before) stay resident in the allocator's arenas otherwise.
  heap::ReturnFreePages();
  cfg_ = *cfg;
  wantMode_ = sw_.mode();
  needIDR_ = true;
  renum_.Reset();
  optFails_ = 0;
  optErr_ = {};
  return {};
}

base::Error Encoder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::unique_ptr<native> n = std::move(nat_);
  return n->close();
}

encode::Content Encoder::Mode() const {
  std::lock_guard lock(mu_);
  return sw_.mode();
}

namespace {

struct source {
  Options opt;
  std::mutex loadMu;
  LibraryPtr lib;

  base::Result<LibraryPtr> library(const base::Context& ctx) {
    std::lock_guard lock(loadMu);
    if (lib) return lib;
    auto got = load(ctx);
    if (got) lib = *got;
    return got;
  }

  base::Result<LibraryPtr> load(const base::Context& ctx) {
    if (!opt.LibraryPath.empty()) return OpenLibrary(opt.LibraryPath);
    base::Error systemErr;
    if (opt.System) {
      auto sys = OpenSystemLibrary(*opt.System);
      if (sys) return sys;
      systemErr = sys.error();
    }
    openh264::Loader l;
    if (opt.Loader) {
      l = *opt.Loader;
    } else {
      auto dir = DefaultDir();
      if (!dir) return base::Fail(base::Errorf("openh264: data directory: %w", dir.error()));
      l.Dir = *dir;  // no consent callback: only an installed library is used
    }
    auto path = l.Ensure(ctx);
    if (!path) return base::Fail(base::Join({systemErr, path.error()}));
    auto lib = OpenLibrary(*path, l.Table);
    if (!lib) return base::Fail(base::Join({systemErr, lib.error()}));
    return lib;
  }
};

}  // namespace

base::Error Register(encode::Registry& reg, Options opt) {
  auto src = std::make_shared<source>();
  src->opt = std::move(opt);
  encode::Factory f;
  f.Name = "openh264";
  f.MIME = encode::kMIMEH264;
  f.Priority = 1000;
  f.Open = [src](const base::Context& ctx,
                 const encode::EncoderConfig& cfg) -> base::Result<encode::EncoderPtr> {
    auto prepared = internal::prepare(cfg);
    if (!prepared) return base::Fail(prepared.error());
    auto lib = src->library(ctx);
    if (!lib) return base::Fail(lib.error());
    auto enc = NewEncoder(*lib, *prepared, src->opt.Encoder);
    if (!enc) return base::Fail(base::Errorf("openh264: create encoder: %w", enc.error()));
    return encode::EncoderPtr(std::move(*enc));
  };
  return reg.Register(std::move(f));
}

}  // namespace kestrova::openh264
