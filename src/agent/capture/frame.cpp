#include "agent/capture/frame.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace kestrova::capture {

namespace {

// Frames above 2^28 pixels (1 GiB of BGRA) are refused.
constexpr int kMaxPoolPixels = 1 << 28;

base::Error CheckPoolSize(int w, int h, int n) {
  if (w <= 0 || h <= 0) return base::Errorf("capture: invalid pool frame size %dx%d", w, h);
  if (n < 2 || n > 8) return base::Errorf("capture: pool size %d outside 2..8", n);
  if (kMaxPoolPixels / h < w) return base::Errorf("capture: pool frame size %dx%d too large", w, h);
  return base::Error();
}

}  // namespace

// ---- Frame ----

void Frame::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

Frame::Frame(int w, int h, int max_dirty) {
  if (!Allocate(w < 0 ? 0 : w, h < 0 ? 0 : h, max_dirty < 0 ? 0 : max_dirty)) {
    // Too large or out of memory: stay an empty frame rather than one whose Pix is shorter
    // than its size claims.
    W = H = Stride = 0;
  }
}

Frame::~Frame() = default;

bool Frame::Allocate(int w, int h, int max_dirty) {
  // Also keeps 4·w and the byte count far from overflow.
  if (h > 0 && kMaxPoolPixels / h < w) return false;
  const size_t bytes = static_cast<size_t>(w) * 4 * static_cast<size_t>(h);
  if (bytes > 0) {
    // calloc hands large blocks over as untouched zero pages, so a big pool costs address
    // space until its frames are actually painted.
    auto* p = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (p == nullptr) return false;
    pix_store_.reset(p);
    Pix = std::span<uint8_t>(p, bytes);
  }
  W = w;
  H = h;
  Stride = 4 * w;
  dirty_cap_ = max_dirty;
  Dirty.reserve(static_cast<size_t>(max_dirty));
  return true;
}

void Frame::SetCursor(const CursorState& state) {
  cursor_store_ = state;
  Cursor = &cursor_store_;
}

void Frame::ResetForUse() {
  Dirty.clear();
  Cursor = nullptr;
  cursor_store_ = CursorState{};
  CapturedAt = base::Time{};
}

void Frame::Release() {
  if (pool_ == nullptr) return;
  bool expected = true;
  if (!in_use_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return;
  pool_->Put(this);
}

void Frame::AddDirty(Rect r) {
  r = r.Intersect(Bounds());
  if (r.Empty()) return;
  for (size_t j = 0; j < Dirty.size(); ++j) {
    const Rect d = Dirty[j];
    if (r.In(d)) return;
    if (d.Empty() || d.In(r)) {
      Dirty[j] = r;
      CompactDirty(j);
      return;
    }
    const bool same_columns = r.min_x == d.min_x && r.max_x == d.max_x;
    const bool meet_vertically = r.min_y <= d.max_y && r.max_y >= d.min_y;
    const bool same_rows = r.min_y == d.min_y && r.max_y == d.max_y;
    const bool meet_horizontally = r.min_x <= d.max_x && r.max_x >= d.min_x;
    if ((same_columns && meet_vertically) || (same_rows && meet_horizontally)) {
      Dirty[j] = d.Union(r);
      CompactDirty(j);
      return;
    }
  }
  // A list without any capacity still holds one rectangle.
  const size_t cap = dirty_cap_ > 0 ? static_cast<size_t>(dirty_cap_) : 1;
  if (Dirty.size() >= cap) {
    Rect u = r;
    for (const Rect& d : Dirty) u = u.Union(d);
    Dirty.clear();
    Dirty.push_back(u);
    return;
  }
  Dirty.push_back(r);
}

// Keeps the rectangle at j and drops every other one that is empty or lies inside it, keeping
// the order. A single pass: a grown rectangle may still overlap those that remain.
void Frame::CompactDirty(size_t j) {
  const Rect keep = Dirty[j];
  size_t out = 0;
  for (size_t i = 0; i < Dirty.size(); ++i) {
    const Rect d = Dirty[i];
    if (i != j && (d.Empty() || d.In(keep))) continue;
    Dirty[out++] = d;
  }
  Dirty.resize(out);
}

// ---- FramePtr ----

FramePtr::FramePtr(std::unique_ptr<Frame> frame) : f_(std::move(frame)) {}

FramePtr& FramePtr::operator=(FramePtr&& o) noexcept {
  if (this != &o) {
    Release();
    f_ = std::move(o.f_);
  }
  return *this;
}

void FramePtr::Release() {
  if (!f_) return;
  // Hand the frame back first, then drop the reference that may be the pool's last.
  f_->Release();
  f_.reset();
}

// ---- Pool ----

base::Result<std::shared_ptr<Pool>> NewPool(int w, int h, int n, int max_dirty) {
  if (base::Error err = CheckPoolSize(w, h, n)) return base::Fail(err);
  if (max_dirty <= 0) max_dirty = kDefaultMaxDirty;
  std::shared_ptr<Pool> pool(new Pool(w, h));
  pool->ring_.assign(static_cast<size_t>(n), nullptr);
  pool->frames_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto f = std::make_unique<Frame>();
    if (!f->Allocate(w, h, max_dirty)) {
      return base::Fail(
          base::Errorf("capture: allocate %d pool frames of %dx%d: out of memory", n, w, h));
    }
    f->pool_ = pool.get();
    pool->ring_[static_cast<size_t>(i)] = f.get();
    pool->frames_.push_back(std::move(f));
  }
  pool->count_ = static_cast<size_t>(n);
  return pool;
}

Pool::~Pool() = default;

int Pool::Available() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(count_);
}

Frame* Pool::TakeLocked() {
  if (count_ == 0) return nullptr;
  Frame* f = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return f;
}

FramePtr Pool::Hand(Frame* f) {
  f->in_use_.store(true, std::memory_order_release);
  f->ResetForUse();
  // The handle shares ownership of the pool, so a held frame outlives its capturer's pool.
  return FramePtr(std::shared_ptr<Frame>(shared_from_this(), f));
}

void Pool::Put(Frame* f) {
  std::lock_guard lock(mu_);
  ring_[(head_ + count_) % ring_.size()] = f;
  ++count_;
  freed_.notify_one();
}

FramePtr Pool::TryAcquire() {
  Frame* f;
  {
    std::lock_guard lock(mu_);
    f = TakeLocked();
  }
  return f ? Hand(f) : FramePtr();
}

base::Result<FramePtr> Pool::Acquire(const base::Context& ctx) {
  // Declared before the lock: stopping the registration may wait for a callback that takes it.
  std::optional<base::Context::Registration> wake;
  std::unique_lock lock(mu_);
  for (;;) {
    if (Frame* f = TakeLocked()) {
      lock.unlock();
      return Hand(f);
    }
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (!wake) {
      // OnDone may run the callback at once, and the callback takes the lock.
      lock.unlock();
      wake.emplace(ctx.OnDone([self = shared_from_this()] {
        std::lock_guard l(self->mu_);
        self->freed_.notify_all();
      }));
      lock.lock();
      continue;
    }
    freed_.wait(lock);
  }
}

// ---- DiffTiles ----

bool DiffTiles(std::span<const uint8_t> prev, std::span<const uint8_t> cur, int w, int h,
               int stride, Frame& frame) {
  if (w < 1 || h < 1) return false;
  constexpr int kTile = 64;
  const size_t row_bytes = static_cast<size_t>(w) * 4;
  const bool layout_ok =
      stride >= 0 && static_cast<size_t>(stride) >= row_bytes &&
      static_cast<size_t>(stride) * static_cast<size_t>(h - 1) + row_bytes <= prev.size() &&
      static_cast<size_t>(stride) * static_cast<size_t>(h - 1) + row_bytes <= cur.size();
  if (!layout_ok) {
    // Nothing can be compared; claiming "unchanged" could hide a change from the viewer.
    frame.AddDirty(Rect{0, 0, w, h});
    return true;
  }
  bool added = false;
  for (int y0 = 0; y0 < h; y0 += kTile) {
    const int y1 = std::min(y0 + kTile, h);
    int run_start = -1;
    for (int x0 = 0; x0 < w; x0 += kTile) {
      const int x1 = std::min(x0 + kTile, w);
      const size_t n = static_cast<size_t>(x1 - x0) * 4;
      bool differs = false;
      for (int y = y0; y < y1 && !differs; ++y) {
        const size_t off =
            static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x0) * 4;
        differs = std::memcmp(prev.data() + off, cur.data() + off, n) != 0;
      }
      if (differs) {
        if (run_start < 0) run_start = x0;
      } else if (run_start >= 0) {
        frame.AddDirty(Rect{run_start, y0, x0, y1});
        added = true;
        run_start = -1;
      }
    }
    if (run_start >= 0) {
      frame.AddDirty(Rect{run_start, y0, w, y1});
      added = true;
    }
  }
  return added;
}

}  // namespace kestrova::capture
