#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "agent/media/redact/redact.h"
#include "base/format.h"

namespace kestrova::redact {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// a + b, saturating at the limits of signed 64-bit.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

base::Error validateFrame(const Frame& f) {
  if (f.W <= 0 || f.H <= 0) return base::Errorf("%w: size %dx%d", ErrInvalidFrame, f.W, f.H);
  if (f.W >= (int64_t{1} << 61)) {
    return base::Errorf("%w: width %d overflows row size", ErrInvalidFrame, f.W);
  }
  if (f.Stride < 4 * f.W) {
    return base::Errorf("%w: stride %d smaller than row %d", ErrInvalidFrame, f.Stride, 4 * f.W);
  }
  if ((kMaxInt64 - 4 * f.W) / f.Stride < f.H - 1) {
    return base::Errorf("%w: size %dx%d stride %d overflows buffer size", ErrInvalidFrame, f.W, f.H,
                        f.Stride);
  }
  const int64_t need = 4 * f.W + f.Stride * (f.H - 1);
  const auto have = static_cast<int64_t>(f.Pix.size());
  if (have < need) return base::Errorf("%w: buffer %d bytes, need %d", ErrInvalidFrame, have, need);
  // Frame rectangles are 32-bit, so a side beyond that range cannot be described (no real
  // frame comes close: one row alone would exceed 8 GiB).
  if (f.W > INT_MAX || f.H > INT_MAX) {
    return base::Errorf("%w: size %dx%d", ErrInvalidFrame, f.W, f.H);
  }
  return {};
}

base::Error validateMonitor(const Monitor& m) {
  if (m.W <= 0 || m.H <= 0) return base::Errorf("%w: size %dx%d", ErrInvalidMonitor, m.W, m.H);
  if (m.X > kMaxInt64 - m.W || m.Y > kMaxInt64 - m.H) {
    return base::Errorf("%w: position %d,%d overflows", ErrInvalidMonitor, m.X, m.Y);
  }
  return {};
}

// The entries of the snapshot that fall on the monitor, grown and made monitor-local.
void localRects(std::span<const Entry> entries, const Monitor& m, std::vector<capture::Rect>& out) {
  out.clear();
  const int64_t mx1 = m.X + m.W, my1 = m.Y + m.H;
  for (const Entry& e : entries) {
    const int64_t x0 = std::max(addSat(e.Rect.min_x, -kGrow), m.X);
    const int64_t y0 = std::max(addSat(e.Rect.min_y, -kGrow), m.Y);
    const int64_t x1 = std::min(addSat(e.Rect.max_x, kGrow), mx1);
    const int64_t y1 = std::min(addSat(e.Rect.max_y, kGrow), my1);
    if (x0 >= x1 || y0 >= y1) continue;
    out.push_back(capture::Rect{static_cast<int>(x0 - m.X), static_cast<int>(y0 - m.Y),
                                static_cast<int>(x1 - m.X), static_cast<int>(y1 - m.Y)});
  }
}

bool containsRect(const std::vector<capture::Rect>& list, const capture::Rect& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

// Appends the rectangles of a not in b.
void diffRects(const std::vector<capture::Rect>& a, const std::vector<capture::Rect>& b,
               std::vector<capture::Rect>& out) {
  for (const capture::Rect& r : a) {
    if (!containsRect(b, r)) out.push_back(r);
  }
}

void paintAll(const Frame& f, const std::vector<capture::Rect>& rects) {
  for (const capture::Rect& r : rects) internal::fillRect(f, r);
  for (const capture::Rect& r : rects) internal::drawLock(f, r);
}

}  // namespace

namespace internal {

void fillRect(const Frame& f, const capture::Rect& r) {
  const size_t row = 4 * static_cast<size_t>(r.Width());
  for (int64_t y = r.min_y; y < r.max_y; ++y) {
    uint8_t* p = f.Pix.data() + y * f.Stride + 4 * int64_t{r.min_x};
    std::memcpy(p, kFillBGRA, 4);
    for (size_t done = 4; done < row;) {
      const size_t n = std::min(done, row - done);
      std::memcpy(p + done, p, n);
      done += n;
    }
  }
}

bool inLock(int64_t u, int64_t v) {
  const int64_t du = u - 500;
  const int64_t adu = du < 0 ? -du : du;
  // Shackle: the upper half of a ring around (500, 380), then its two legs down to the body.
  if (v <= 380) {
    const int64_t d2 = du * du + (v - 380) * (v - 380);
    return d2 >= 170 * 170 && d2 <= 270 * 270;
  }
  if (v < 450) return adu >= 170 && adu <= 270;
  // Body with a keyhole: a disc and a slot below it.
  if (u < 150 || u >= 850 || v >= 950) return false;
  if (du * du + (v - 640) * (v - 640) <= 70 * 70) return false;
  if (adu <= 30 && v >= 640 && v < 820) return false;
  return true;
}

void drawLock(const Frame& f, const capture::Rect& r) {
  const int64_t w = r.Width(), h = r.Height();
  int64_t s = std::min(w, h) / 2;
  if (s < 16) return;
  s = std::min<int64_t>(s, 96);
  const int64_t ox = r.min_x + (w - s) / 2, oy = r.min_y + (h - s) / 2;
  // Pixel k of the square samples the glyph at its centre, on a 0..1000 scale.
  int64_t t[96];
  for (int64_t k = 0; k < s; ++k) t[k] = (2000 * k + 1000) / (2 * s);
  for (int64_t i = 0; i < s; ++i) {
    uint8_t* row = f.Pix.data() + (oy + i) * f.Stride + 4 * ox;
    for (int64_t j = 0; j < s; ++j) {
      if (inLock(t[j], t[i])) std::memcpy(row + 4 * j, kGlyphBGRA, 4);
    }
  }
}

}  // namespace internal

std::unique_ptr<Redactor> NewRedactor() { return std::make_unique<Redactor>(); }

base::Result<Redacted> Redactor::Apply(const Frame& frame, const Monitor& monitor,
                                       const redact::Snapshot& snapshot) {
  if (base::Error err = validateFrame(frame)) return base::Fail(err);
  if (base::Error err = validateMonitor(monitor)) return base::Fail(err);
  if (frame.W != monitor.W || frame.H != monitor.H) {
    return base::Fail(base::Errorf("%w: frame %dx%d, monitor %dx%d", ErrFrameSizeDiffers, frame.W,
                                   frame.H, monitor.W, monitor.H));
  }

  std::lock_guard lock(mu_);
  dirty_.clear();
  const bool keep_dirty = !frame.Dirty.empty();  // an empty list already means everything
  if (keep_dirty) dirty_.assign(frame.Dirty.begin(), frame.Dirty.end());
  const bool same_monitor = have_ && monitor == last_monitor_;
  if (!(same_monitor && snapshot.state() == last_state_)) {
    localRects(snapshot.View(), monitor, next_);
    if (keep_dirty) {
      if (same_monitor) {
        diffRects(next_, cur_, dirty_);  // appeared
        diffRects(cur_, next_, dirty_);  // disappeared
      } else {
        dirty_.insert(dirty_.end(), next_.begin(), next_.end());
      }
    }
    std::swap(cur_, next_);
    last_state_ = snapshot.state();
    last_monitor_ = monitor;
    have_ = true;
  }

  paintAll(frame, cur_);

  Redacted out;
  out.width_ = frame.W;
  out.height_ = frame.H;
  out.stride_ = frame.Stride;
  out.pix_ = frame.Pix;
  out.dirty_ = dirty_;
  out.version_ = snapshot.Version();
  out.rects_ = static_cast<int64_t>(cur_.size());
  return out;
}

}  // namespace kestrova::redact
