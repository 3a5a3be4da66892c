#include <exception>
#include <limits>

#include "agent/encode/annexb/annexb.h"
#include "agent/encode/encode.h"
#include "base/format.h"

namespace kestrova::encode {

using internal::FaultText;

Chain::Chain(base::Context ctx, base::CancelFunc cancel, std::string mime, ChainOptions opt,
             EncoderPtr cur, std::string curName, std::vector<Factory> cands, EncoderConfig cfg)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      mime_(std::move(mime)),
      opt_(std::move(opt)),
      cur_(std::move(cur)),
      curName_(std::move(curName)),
      cands_(std::move(cands)),
      cfg_(std::move(cfg)) {}

Chain::~Chain() {
  // A chain dropped without Close still releases its encoder; nobody is left to hear the error.
  base::IgnoreError(Close(), "nobody is left to hear it");
}

std::string Chain::Implementation() const {
  std::lock_guard lock(mu_);
  return cur_ ? curName_ : std::string();
}

std::string Chain::Description() const {
  std::lock_guard lock(mu_);
  if (!cur_) return {};
  if (const auto* d = dynamic_cast<const Describer*>(cur_.get())) {
    try {
      std::string s = d->String();
      if (!s.empty()) return s;
    } catch (...) {
      // A failing description reads as none.
    }
  }
  return curName_;
}

Stats Chain::Stats() const {
  std::lock_guard lock(mu_);
  encode::Stats s = stats_;
  s.Implementation = cur_ ? curName_ : std::string();
  return s;
}

base::Result<std::vector<uint8_t>> Chain::Encode(const yuv::I420* pic, bool keyFrame) {
  std::vector<FallbackEvent> events;
  base::Result<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(mu_);
    out = encodeLocked(pic, keyFrame, events);
  }
  fire(events);
  return out;
}

base::Result<std::vector<uint8_t>> Chain::encodeLocked(const yuv::I420* pic, bool keyFrame,
                                                       std::vector<FallbackEvent>& events) {
  if (closed_) return base::Fail(ErrClosed);
  if (!cur_) return base::Fail(base::Errorf("%w: every implementation has failed", ErrNoEncoder));
  if (base::Error err = CheckFrame(pic, cfg_.Width, cfg_.Height)) return base::Fail(err);
  const base::Duration start = opt_.clock->Monotonic();
  bool idr = keyFrame || pendingIDR_;
  for (;;) {
    auto r = encodeOnce(pic, idr);
    if (r) {
      const bool produced = !r->empty();
      pendingIDR_ = idr && !produced;
      record(produced ? &*r : nullptr, opt_.clock->Monotonic() - start);
      return r;
    }
    if (Classify(r.error()) == ClassCaller) return r;
    auto ev = advance(r.error());
    if (!ev) return base::Fail(ev.error());
    events.push_back(std::move(*ev));
    // The successor encodes the same picture, as a key frame: the viewer's decoder has only
    // ever seen the old encoder's stream.
    idr = true;
  }
}

base::Result<std::vector<uint8_t>> Chain::encodeOnce(const yuv::I420* pic, bool idr) {
  base::Result<std::vector<uint8_t>> r;
  try {
    r = cur_->Encode(pic, idr);
  } catch (...) {
    return base::Fail(
        base::Errorf("encode: %s panicked: %v", curName_, FaultText(std::current_exception())));
  }
  if (!r) {
    // Formatted, not wrapped: an encoder that closed itself is replaced; only a closed chain
    // answers ErrClosed.
    if (base::Is(r.error(), ErrClosed)) {
      return base::Fail(base::Errorf("encode: %s reports itself closed: %v", curName_, r.error()));
    }
    return r;
  }
  if (idr && !r->empty() && mime_ == kMIMEH264 &&
      (!annexb::HasIDR(*r) || !annexb::HasParameterSets(*r))) {
    return base::Fail(
        base::Errorf("encode: %s ignored the key frame request (no IDR with SPS/PPS)", curName_));
  }
  return r;
}

base::Result<FallbackEvent> Chain::advance(const base::Error& cause) {
  EncoderPtr old = std::move(cur_);
  std::string oldName = std::move(curName_);
  cur_.reset();
  curName_.clear();
  // The encoder has already failed; its close error adds nothing to the cause.
  base::IgnoreError(internal::safeCloseErr(*old), "adds nothing to the cause");
  old.reset();
  internal::OpenResult next = internal::openFirst(ctx_, cands_, cfg_);
  cands_ = std::move(next.remaining);
  if (next.err) {
    return base::Fail(base::Errorf("%w: %s failed (%w), no fallback: %w", ErrNoEncoder, oldName,
                                   cause, next.err));
  }
  cur_ = std::move(next.enc);
  curName_ = std::move(next.name);
  pendingIDR_ = true;
  ++stats_.Fallbacks;
  return FallbackEvent{std::move(oldName), curName_, cause};
}

void Chain::count(const std::vector<uint8_t>* result) {
  if (result) {
    ++stats_.Frames;
    stats_.Bytes += result->size();
    if (annexb::HasIDR(*result)) ++stats_.KeyFrames;
  } else {
    ++stats_.Skipped;
  }
}

void Chain::record(const std::vector<uint8_t>* result, base::Duration d) {
  count(result);
  constexpr uint64_t kRing = std::size(decltype(times_){});
  stats_.LastEncodeTime = d;
  times_[nTime_ % kRing] = d;
  ++nTime_;
  const uint64_t n = std::min(nTime_, kRing);
  base::Duration sum{0};
  for (uint64_t i = 0; i < n; ++i) sum += times_[i];
  stats_.AvgEncodeTime = sum / static_cast<int64_t>(n);
}

void Chain::SetBitrate(int64_t bps) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto preset = ParamsFor(cfg_.Preset);
  const int64_t ceiling = preset ? preset->CeilingBps : std::numeric_limits<int64_t>::max();
  cfg_.BitrateBps = ClampBitrate(bps, ceiling);
  if (!cur_) return;
  try {
    cur_->SetBitrate(cfg_.BitrateBps);
  } catch (...) {
    // The setter has no result; the rate is stored for the next encoder either way.
  }
}

void Chain::SetFramerate(double fps) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  cfg_.MaxFPS = ClampFPS(fps);
  if (!cur_) return;
  try {
    cur_->SetFramerate(cfg_.MaxFPS);
  } catch (...) {
    // As SetBitrate.
  }
}

base::Error Chain::Reconfigure(const EncoderConfig& cfg) {
  std::vector<FallbackEvent> events;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = reconfigureLocked(cfg, events);
  }
  fire(events);
  return err;
}

base::Error Chain::reconfigureLocked(const EncoderConfig& cfg, std::vector<FallbackEvent>& events) {
  if (closed_) return ErrClosed;
  if (!cur_) return base::Errorf("%w: every implementation has failed", ErrNoEncoder);
  auto norm = cfg.Normalize();
  if (!norm) return norm.error();
  base::Error err;
  try {
    err = cur_->Reconfigure(*norm);
  } catch (...) {
    err = base::Errorf("encode: %s panicked in Reconfigure: %v", curName_,
                       FaultText(std::current_exception()));
  }
  // As in Encode: an encoder that closed itself must not make the open chain look closed.
  if (err && base::Is(err, ErrClosed)) {
    err = base::Errorf("encode: %s reports itself closed: %v", curName_, err);
  }
  if (!err) {
    cfg_ = *norm;
    pendingIDR_ = true;
    return {};
  }
  if (Classify(err) == ClassCaller) return err;
  internal::OpenResult next = internal::openFirst(ctx_, cands_, *norm);
  cands_ = std::move(next.remaining);
  if (next.err) {
    return base::Errorf("encode: reconfigure %dx%d: %s: %w; fallbacks: %w", norm->Width,
                        norm->Height, curName_, err, next.err);
  }
  EncoderPtr old = std::move(cur_);
  // The old encoder is being replaced because it failed; its close error is of no use.
  base::IgnoreError(internal::safeCloseErr(*old), "the replaced encoder failed already");
  old.reset();
  std::string oldName = std::move(curName_);
  cur_ = std::move(next.enc);
  curName_ = std::move(next.name);
  cfg_ = *norm;
  pendingIDR_ = true;
  ++stats_.Fallbacks;
  events.push_back(FallbackEvent{std::move(oldName), curName_, err});
  return {};
}

base::Error Chain::SetQPRange(int64_t minQP, int64_t maxQP) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (auto* h = dynamic_cast<QPHinter*>(cur_.get())) {
    try {
      return h->SetQPRange(minQP, maxQP);
    } catch (...) {
      return base::Errorf("encode: %s panicked: %v", "SetQPRange",
                          FaultText(std::current_exception()));
    }
  }
  return base::Errorf("%w: QP hints", ErrUnsupported);
}

base::Error Chain::RequestIntraRefresh() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (auto* r = dynamic_cast<IntraRefresher*>(cur_.get())) {
    try {
      return r->RequestIntraRefresh();
    } catch (...) {
      return base::Errorf("encode: %s panicked: %v", "RequestIntraRefresh",
                          FaultText(std::current_exception()));
    }
  }
  return base::Errorf("%w: intra refresh", ErrUnsupported);
}

base::Result<std::vector<uint8_t>> Chain::Repeat() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  auto* r = dynamic_cast<Repeater*>(cur_.get());
  if (r == nullptr || pendingIDR_) return std::vector<uint8_t>{};
  base::Result<std::vector<uint8_t>> out;
  try {
    out = r->Repeat();
  } catch (...) {
    return base::Fail(
        base::Errorf("encode: %s panicked: %v", "Repeat", FaultText(std::current_exception())));
  }
  // A repeat is a frame sent but no picture coded: its time, a copy's, stays out of the encode
  // times, or a still screen would make the encoder look cheaper than its next change will be.
  if (out && !out->empty()) count(&*out);
  return out;
}

base::Error Chain::Close() {
  // Before the lock: a fallback open in progress on another task holds it and must see its
  // context end.
  cancel_();
  EncoderPtr old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    old = std::move(cur_);
    curName_.clear();
    cands_.clear();
    if (!old) return {};
    return internal::safeCloseErr(*old);
  }
}

void Chain::fire(const std::vector<FallbackEvent>& events) const {
  if (!opt_.hook) return;
  for (const FallbackEvent& ev : events) {
    try {
      opt_.hook(ev);
    } catch (...) {
      // A faulty hook must not cost the caller its picture or the next event.
    }
  }
}

}  // namespace kestrova::encode
