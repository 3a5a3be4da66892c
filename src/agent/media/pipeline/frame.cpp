#include <atomic>
#include <cmath>
#include <cstring>

#include "agent/media/pipeline/pipeline.h"
#include "agent/media/pipeline/pipeline_internal.h"
#include "base/format.h"

namespace kestrova::pipeline {

std::string String(FrameKind k) {
  switch (k) {
    case FrameKind::Captured:
      return "captured";
    case FrameKind::Heartbeat:
      return "heartbeat";
    case FrameKind::Refine:
      return "refine";
    case FrameKind::Keyframe:
      return "keyframe";
  }
  return "unknown";
}

namespace internal {

// ---- Geometry ----

double supportedScale(double x) {
  if (x < 1) return x >= 0.75 ? 0.75 : 0.5;
  return 1;  // 1 and above, and NaN
}

Size encodedSize(int64_t w, int64_t h, double factor) {
  if (factor != 1) {
    const yuv::ScaledDims d = yuv::ScaledSize(w, h, factor);
    return Size{d.W, d.H, d.ok};
  }
  return Size{w & ~int64_t{1}, h & ~int64_t{1}, w > 1 && h > 1};
}

base::Result<geometry> pictureGeometry(int64_t w, int64_t h, double scale) {
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
    return base::Fail(base::Errorf("pipeline: monitor %dx%d outside 1..%d pixels", w, h, kMaxSide));
  }
  geometry g;
  g.factor = supportedScale(scale);
  Size s = encodedSize(w, h, g.factor);
  if (g.factor != 1 && (!s.ok || s.w < kMinSide || s.h < kMinSide)) {
    g.factor = 1;
    s = encodedSize(w, h, 1);
  }
  g.cw = g.pw = s.w;
  g.ch = g.ph = s.h;
  if (g.factor == 1) {
    if (w < kMinSide) {
      g.cw = w;
      g.pw = kMinSide;
    }
    if (h < kMinSide) {
      g.ch = h;
      g.ph = kMinSide;
    }
  }
  return g;
}

// ---- Stage ----

base::Result<bool> stage::prepare(int64_t w, int64_t h, double scale) {
  const double want = supportedScale(scale);
  if (pic_ && w == srcW_ && h == srcH_ && want == want_) return false;
  auto g = pictureGeometry(w, h, want);
  if (!g) return base::Fail(g.error());

  std::unique_ptr<yuv::I420> pic;
  if (!pic_ || pic_->W != g->pw || pic_->H != g->ph) {
    auto made = yuv::NewI420(g->pw, g->ph);
    if (!made) return base::Fail(base::Errorf("pipeline: allocate picture: %w", made.error()));
    pic = std::move(*made);
  }
  yuv::BGRA scaled;
  if (g->factor != 1) {
    if (scaled_.Pix.data() != nullptr && scaled_.W == g->cw && scaled_.H == g->ch) {
      scaled = scaled_;
    } else {
      auto made = yuv::NewBGRA(g->cw, g->ch);
      if (!made) {
        return base::Fail(base::Errorf("pipeline: allocate scale buffer: %w", made.error()));
      }
      scaled = std::move(*made);
    }
  }
  yuv::BGRA pad;
  if (g->padded()) {
    auto made = yuv::NewBGRA(g->pw, g->ph);
    if (!made) {
      return base::Fail(base::Errorf("pipeline: allocate padding buffer: %w", made.error()));
    }
    pad = std::move(*made);
  }

  const auto before = size();
  if (pic) {
    pic_ = std::move(pic);
    frame_.img_ = pic_.get();
  }
  scaled_ = std::move(scaled);
  pad_ = std::move(pad);
  srcW_ = w;
  srcH_ = h;
  want_ = want;
  factor_ = g->factor;
  cw_ = g->cw;
  ch_ = g->ch;
  full_ = true;
  have_ = false;
  return before != std::pair<int64_t, int64_t>{g->pw, g->ph};
}

std::pair<int64_t, int64_t> stage::size() const {
  if (!pic_) return {0, 0};
  return {pic_->W, pic_->H};
}

Frame* stage::last(FrameKind kind) {
  if (!have_ || !pic_) return nullptr;
  frame_.kind_ = kind;
  return &frame_;
}

base::Error stage::draw(const redact::Redacted& r, std::span<const capture::Rect> dirty) {
  if (!pic_ || r.Width() != srcW_ || r.Height() != srcH_) {
    discard();
    return base::Errorf("pipeline: redacted frame %dx%d does not match the prepared source %dx%d",
                        r.Width(), r.Height(), srcW_, srcH_);
  }
  const yuv::BGRA in{r.Width(), r.Height(), r.Stride(), r.Pix(), nullptr};
  base::Error err;
  if (cw_ != pic_->W || ch_ != pic_->H) {
    // Padded: the content in the top-left corner, black around it; at most 16 pixels on one
    // side, so always converted whole.
    for (int64_t y = 0; y < ch_; ++y) {
      std::memcpy(pad_.Pix.data() + y * pad_.Stride, in.Pix.data() + y * in.Stride,
                  static_cast<size_t>(cw_ * 4));
    }
    err = conv_.Convert(pic_.get(), pad_, {});
  } else if (factor_ != 1) {
    err = conv_.ScaleDirty(scaled_, in, factor_, dirty);
    mapped_.clear();
    if (!err && !dirty.empty()) err = yuv::MapDirty(mapped_, dirty, srcW_, srcH_, factor_);
    if (!err) err = conv_.Convert(pic_.get(), scaled_, mapped_);
  } else {
    const yuv::BGRA content{cw_, ch_, in.Stride, in.Pix, nullptr};
    err = conv_.Convert(pic_.get(), content, dirty);
  }
  if (err) {
    discard();
    return base::Errorf("pipeline: convert: %w", err);
  }
  full_ = false;
  have_ = true;
  // Process-wide: one encoder may be fed by several stages in turn, and must never take two
  // pictures for one.
  static std::atomic<uint64_t> pictures{0};
  frame_.picture_ = ++pictures;
  return {};
}

base::Result<Frame*> stage::convert(base::Time capturedAt, const redact::Redacted& r,
                                    redact::Snapshot painted) {
  std::span<const capture::Rect> dirty;
  if (!full_) dirty = r.Dirty();
  // A frame whose dirty list is empty changed everywhere; a full conversion passes none.
  if (base::Error err = draw(r, dirty)) return base::Fail(err);
  ++seq_;
  frame_.kind_ = FrameKind::Captured;
  frame_.redactVersion_ = r.Version();
  frame_.redactRects_ = r.Rects();
  frame_.capturedAt_ = capturedAt;
  frame_.seq_ = seq_;
  frame_.painted_ = std::move(painted);
  return &frame_;
}

base::Result<Frame*> stage::repaint(const redact::Redacted& r, uint64_t version,
                                    redact::Snapshot painted) {
  if (!have_) return base::Fail(base::Error::New("pipeline: repaint without a picture"));
  if (base::Error err = draw(r, {})) return base::Fail(err);
  frame_.redactVersion_ = version;
  frame_.redactRects_ = r.Rects();
  frame_.painted_ = std::move(painted);
  return &frame_;
}

// ---- Source ----

namespace {
constexpr int64_t kMaxCaptureStride = 262'144;
}

base::Error source::update(const capture::Frame& f) {
  const int64_t w = f.W, h = f.H, stride = f.Stride;
  const bool fits = w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && stride >= 4 * w &&
                    stride <= kMaxCaptureStride &&
                    static_cast<int64_t>(f.Pix.size()) >= 4 * w + stride * (h - 1);
  if (!fits) {
    have_ = false;
    return base::Errorf("pipeline: captured frame %dx%d stride %d does not fit its buffer", w, h,
                        stride);
  }
  auto copyRows = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      std::memcpy(pix_.Pix.data() + y * pix_.Stride + 4 * x0, f.Pix.data() + y * stride + 4 * x0,
                  static_cast<size_t>(4 * (x1 - x0)));
    }
  };
  if (!have_ || w != w_ || h != h_) {
    auto made = yuv::NewBGRA(w, h);
    if (!made) {
      have_ = false;
      return base::Errorf("pipeline: allocate source copy: %w", made.error());
    }
    pix_ = std::move(*made);
    paint_ = yuv::BGRA{};
    w_ = w;
    h_ = h;
    have_ = true;
    copyRows(0, 0, w, h);
    return {};
  }
  if (f.Dirty.empty()) {
    copyRows(0, 0, w, h);
    return {};
  }
  const capture::Rect bounds{0, 0, static_cast<int>(w), static_cast<int>(h)};
  for (const capture::Rect& d : f.Dirty) {
    const capture::Rect c = d.Intersect(bounds);
    if (!c.Empty()) copyRows(c.min_x, c.min_y, c.max_x, c.max_y);
  }
  return {};
}

base::Result<redact::Frame> source::scratch() {
  if (!have_) return base::Fail(base::Error::New("pipeline: no source frame to repaint"));
  if (paint_.Pix.data() == nullptr) {
    auto made = yuv::NewBGRA(w_, h_);
    if (!made) {
      return base::Fail(base::Errorf("pipeline: allocate repaint buffer: %w", made.error()));
    }
    paint_ = std::move(*made);
  }
  std::memcpy(paint_.Pix.data(), pix_.Pix.data(), pix_.Pix.size());
  return redact::Frame{w_, h_, paint_.Stride, paint_.Pix, {}};
}

// ---- Re-send ----

Frame* preparer::resend(FrameKind kind) {
  Frame* f = st.last(kind);
  if (!f) return nullptr;
  const redact::Snapshot cur = registry_ ? registry_->Snapshot() : redact::Snapshot();
  if (cur.Version() == f->RedactVersion()) return f;
  if (base::Error err = repaint(cur)) {
    // Nothing is re-sent until a new capture succeeds.
    st.discard();
    metrics_.update([](Metrics& m) { ++m.FramesSkipped; });
    return nullptr;
  }
  return st.last(kind);
}

base::Error preparer::repaint(const redact::Snapshot& cur) {
  if (!active) return base::Error::New("pipeline: no active monitor to repaint");
  // The source still holds the pixels of the last capture, which may show a window that has
  // left the registry since (closed, but not yet captured again): keep painting everything the
  // picture was painted with, as well as what is protected now.
  redact::Snapshot both = redact::Union(st.painted(), cur);
  auto scratch = src.scratch();
  if (!scratch) return scratch.error();
  auto painted = redactor.Apply(*scratch, *active, both);
  if (!painted) return base::Errorf("pipeline: repaint: %w", painted.error());
  auto out = st.repaint(*painted, cur.Version(), std::move(both));
  if (!out) return out.error();
  return {};
}

}  // namespace internal
}  // namespace kestrova::pipeline
